// A DOCX whose parts inflate to far more than the file: converted in a forked child whose peak
// resident set grows by about twice its largest part, not by the sum of its parts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "dozavu/dozavu.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Writes, with python's zipfile, a DOCX with a document, styles, numbering and footnotes part of
// `mib` MiB each: a little real content and pretty-printing white space between the elements.
const char* kWriter = R"PY(
import sys, zipfile
path, mib = sys.argv[1], int(sys.argv[2])
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
def padded(head, body, tail):
    pad = ' ' * (mib * 1024 * 1024 - len(head) - len(body) - len(tail))
    return head + body + '\n' + pad + tail
doc = padded('<w:document ' + W + '><w:body>',
             ''.join('<w:p><w:r><w:t>Paragraph %d of the report.</w:t></w:r>%s</w:p>'
                     % (i, '<w:r><w:footnoteReference w:id="1"/></w:r>' if i == 0 else '') for i in range(200)),
             '</w:body></w:document>')
styles = padded('<w:styles ' + W + '>',
                '<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/>'
                '<w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>', '</w:styles>')
numbering = padded('<w:numbering ' + W + '>', '<w:abstractNum w:abstractNumId="0"/>', '</w:numbering>')
notes = padded('<w:footnotes ' + W + '>',
               '<w:footnote w:id="1"><w:p><w:r><w:t>The note.</w:t></w:r></w:p></w:footnote>', '</w:footnotes>')
rels = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="r1" Type="' + R + '/styles" Target="styles.xml"/>'
        '<Relationship Id="r2" Type="' + R + '/numbering" Target="numbering.xml"/>'
        '<Relationship Id="r3" Type="' + R + '/footnotes" Target="footnotes.xml"/></Relationships>')
root = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="d" Type="' + R + '/officeDocument" Target="word/document.xml"/></Relationships>')
types = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Override PartName="/word/document.xml" ContentType="application/'
         'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr('[Content_Types].xml', types)
    z.writestr('_rels/.rels', root)
    z.writestr('word/_rels/document.xml.rels', rels)
    for name, text in (('word/document.xml', doc), ('word/styles.xml', styles),
                       ('word/numbering.xml', numbering), ('word/footnotes.xml', notes)):
        z.writestr(name, text)
)PY";

// The peak resident set since it was last reset, from /proc/self/status (a forked child's
// getrusage peak starts at its parent's peak, so it cannot show the child's own).
long peak_kib() {
  long kib = -1;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
  }
  return kib;
}

void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

long resident_kib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

TEST(DozavuDocxMemory, PartsAreInflatedOneAtATime) {
  constexpr int kPartMib = 32;
  auto tmp = core::TempDir::create("dozavu-inflate");
  ASSERT_TRUE(tmp.ok());
  const fs::path docx = tmp->path() / "inflating.docx";
  core::process::Options opts;
  opts.argv = {"python3", "-c", kWriter, docx.string(), std::to_string(kPartMib)};
  auto wrote = core::process::run(opts);
  ASSERT_TRUE(wrote && wrote->status.code == 0) << (wrote ? wrote->err : wrote.error().message);
  ASSERT_LT(fs::file_size(docx), 2u << 20) << "the parts compress to a small file";

  // The conversion runs in a child, so that the peak it reaches is its own.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    reset_peak();
    const long before = resident_kib();
    auto md = dozavu::to_markdown(docx);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%ld %d %d\n", peak_kib() - before, md.ok() ? 1 : 0,
                                md.ok() && md->find("Paragraph 199 of the report.") != std::string::npos &&
                                        md->find("The note.") != std::string::npos);
    if (::write(fds[1], line, static_cast<size_t>(n)) != n) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  long growth_kib = -1;
  int ok = 0, complete = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "%ld %d %d", &growth_kib, &ok, &complete), 3) << said;
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(complete, 1) << "the text of every part is kept";
  // Four parts of 32 MiB: held together they would take 128 MiB and more.
  // AddressSanitizer keeps freed blocks in its quarantine (256 MiB by default) instead of reusing
  // them, so under it the peak also holds what the reader has already let go.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kQuarantineKib = 256.0 * 1024;
#else
  constexpr double kQuarantineKib = 0;
#endif
  EXPECT_LT(growth_kib, 2.5 * kPartMib * 1024 * testing_support::kMemoryScale + kQuarantineKib)
      << "peak growth in KiB";
  RecordProperty("peak_growth_kib", static_cast<int>(growth_kib));
  std::printf("peak growth %ld KiB for parts of %d MiB\n", growth_kib, kPartMib);
}
