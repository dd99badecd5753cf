/*
 * Tests the lookup of screenshot programs, the capture that runs them and the image code that
 * shrinks what they produce. Most cases make a temporary folder of shell scripts the whole PATH,
 * so a script's exit status and output decide what the capture sees, while WAYLAND_DISPLAY and
 * DISPLAY choose the session kind and with it the order of programs. These variables belong to the
 * whole process, so they are set through scoped EnvGuard objects. One case runs the real import on
 * a virtual display, and the last checks the fixed answer of the UI automation functions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "computer_use/capture.hpp"
#include "core/tempfile.hpp"
#include "x_display.hpp"

namespace cu = computer_use;
namespace fs = std::filesystem;
using xtest_support::EnvGuard;

namespace {

// A folder to serve as the whole PATH, with small shell scripts standing in for capture programs.
struct FakePath {
  core::TempDir dir = std::move(*core::TempDir::create("capture-path-"));
  void script(const std::string& name, const std::string& body) {
    fs::path p = dir.path() / name;
    // The stream is a temporary, so the script is written out and closed before chmod and before
    // anything runs it. Using a name again replaces the earlier script.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
};

std::string png_of(uint32_t w, uint32_t h) {
  // Widening before the multiplication keeps the byte count out of 32-bit arithmetic: 3840x2160
  // needs 33,177,600 bytes.
  cu::Rgba img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 200)};
  return *cu::encode_png(img);
}

}  // namespace

TEST(CaptureLookup, HaveWantsARegularFileOnPath) {
  FakePath fp;
  fs::create_directory(fp.dir.path() / "grim");
  fp.script("scrot", "exit 0");
  {
    // The leading colon and the trailing pair add empty PATH entries, which the lookup has to get
    // past to find scrot.
    EnvGuard path("PATH", ":" + fp.dir.path().string() + "::");
    EXPECT_FALSE(cu::have("grim"));  // a folder of that name
    EXPECT_TRUE(cu::have("scrot"));
  }
  EnvGuard empty("PATH", "");
  EXPECT_FALSE(cu::have("scrot"));
}

TEST(CaptureLookup, SessionKindPicksTheOrderAndTheDescription) {
  FakePath fp;
  EnvGuard path("PATH", fp.dir.path().string());
  {
    // An empty DISPLAY counts as no X server, just like the unset one further down.
    EnvGuard w("WAYLAND_DISPLAY", "wayland-0"), d("DISPLAY", "");
    EXPECT_EQ(cu::capture_order(cu::capture_session()).front(), "grim");
    EXPECT_EQ(cu::describe_backend(), "screen capture: none found; mouse/keyboard: libxcb XTEST (native input injection)");
    // The description needs the program to be present, not to work: this grim would fail if run.
    fp.script("grim", "exit 1");
    EXPECT_EQ(cu::describe_backend().substr(0, 22), "screen capture: grim; ");
  }
  {
    EnvGuard w("WAYLAND_DISPLAY", "wayland-0"), d("DISPLAY", std::nullopt);
    EXPECT_EQ(cu::capture_session(), cu::Session::Wayland);  // no X server at all
  }
  // With both variables set the X11 order wins, so import comes before grim.
  EnvGuard w("WAYLAND_DISPLAY", "wayland-0"), d("DISPLAY", ":0");
  EXPECT_EQ(cu::capture_order(cu::capture_session()).front(), "import");
}

TEST(CaptureScreen, NoProgramGivesTheSessionsHint) {
  FakePath fp;
  EnvGuard path("PATH", fp.dir.path().string());
  {
    EnvGuard w("WAYLAND_DISPLAY", std::nullopt), d("DISPLAY", ":5");
    EXPECT_EQ(cu::capture_screen().error().message,
              "no working screenshot tool (install ImageMagick ('import'), scrot or maim); attempts: none of the tools "
              "found on PATH");
  }
  EnvGuard w("WAYLAND_DISPLAY", "wayland-0"), d("DISPLAY", "");
  EXPECT_EQ(cu::capture_screen().error().message,
            "no working screenshot tool (install grim (wlroots) or use GNOME/KDE's gnome-screenshot/spectacle); "
            "attempts: none of the tools found on PATH");
}

TEST(CaptureScreen, FailingProgramsAreNotedInOrderAndTheNextIsTried) {
  FakePath fp;
  fs::path big = fp.dir.path() / "big.png";
  std::ofstream(big, std::ios::binary) << png_of(3840, 2160);
  // The error text is trimmed before it is quoted. The scrot script shows that exit status 0 is
  // not enough without an output file.
  fp.script("import", "echo '  it broke  ' >&2; exit 3");
  fp.script("scrot", "exit 0");
  EnvGuard path("PATH", fp.dir.path().string());
  EnvGuard w("WAYLAND_DISPLAY", std::nullopt), d("DISPLAY", ":5");
  // Puts temporary files in the folder that is searched for leftovers below.
  EnvGuard tmp("TMPDIR", fp.dir.path().string());
  EXPECT_EQ(cu::capture_screen().error().message,
            "no working screenshot tool (install ImageMagick ('import'), scrot or maim); attempts: \"import\" exited "
            "with exit status: 3: it broke; \"scrot\" produced no file");

  // gnome-screenshot comes next in the X11 order and writes a 3840x2160 picture.
  fp.script("gnome-screenshot", "/bin/cp '" + big.string() + "' \"$2\"");
  auto shot = cu::capture_screen();
  ASSERT_TRUE(shot) << shot.error().message;
  // The screen size stays that of the original picture, while the PNG is reduced: 2160 * 1568 /
  // 3840 = 882.
  EXPECT_EQ(shot->screen_width, 3840u);
  EXPECT_EQ(shot->screen_height, 2160u);
  auto decoded = cu::decode_image(shot->png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1568u);
  EXPECT_EQ(decoded->height, 882u);
  EXPECT_EQ(shot->width, 1568u);
  // The capture's private folder is gone.
  for (const auto& e : fs::directory_iterator(fp.dir.path()))
    EXPECT_EQ(e.path().filename().string().find("tolvane-shot-"), std::string::npos) << e.path();

  // The second argument is the output path. A file does appear this time, so the error is about
  // decoding and not the list of attempts.
  fp.script("gnome-screenshot", "echo garbage > \"$2\"");
  EXPECT_EQ(cu::capture_screen().error().message.substr(0, 15), "decode failed: ");
}

TEST(CaptureImage, ReductionKeepsProportionsAndBlendsNeighbours) {
  EXPECT_EQ(cu::reduced_size(3840, 2160), (std::pair<uint32_t, uint32_t>{1568, 882}));
  EXPECT_EQ(cu::reduced_size(3136, 1764), (std::pair<uint32_t, uint32_t>{1568, 882}));
  EXPECT_EQ(cu::reduced_size(1568, 1000), (std::pair<uint32_t, uint32_t>{1568, 1000}));
  // The short side would be 10 * 1568 / 100000, about 0.16, and is raised to 1 so that no picture
  // loses a dimension.
  EXPECT_EQ(cu::reduced_size(100000, 10), (std::pair<uint32_t, uint32_t>{1568, 1}));
  // Black and white columns halve to grey, not to one of them.
  cu::Rgba stripes{4, 1, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
  auto half = cu::resize_bilinear(stripes, 2, 1);
  // Indexes 0 and 4 are the red bytes of the two result pixels. The wide range accepts different
  // blending weights around the middle value.
  for (int i : {0, 4}) {
    EXPECT_GT(half.pixels[i], 64);
    EXPECT_LT(half.pixels[i], 192);
  }
  EXPECT_EQ(half.pixels[3], 255);
  // PNG round trip.
  auto back = cu::decode_image(*cu::encode_png(stripes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, stripes.pixels);
}

TEST(CaptureScreen, RealImportOnTheVirtualDisplay) {
  if (xtest_support::display().empty()) GTEST_SKIP() << "Xvfb did not start";
  if (!cu::have("import")) GTEST_SKIP() << "ImageMagick's import is not installed";
  auto tmp_dir = *core::TempDir::create("capture-tmp-");
  // The folder starts empty, so the check at the end shows that the capture removed its files.
  EnvGuard tmp("TMPDIR", tmp_dir.path().string());
  EnvGuard w("WAYLAND_DISPLAY", std::nullopt);
  auto shot = cu::capture_screen();
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(shot->screen_width, static_cast<uint32_t>(xtest_support::kScreenW));
  EXPECT_EQ(shot->screen_height, static_cast<uint32_t>(xtest_support::kScreenH));
  EXPECT_EQ(std::max(shot->width, shot->height), 1568u);
  EXPECT_TRUE(fs::is_empty(tmp_dir.path()));
}

TEST(UiAutomation, EveryOperationIsUnavailableHere) {
  namespace imp = computer_use_uia::imp;
  // The computer tools pass this text on with "Error: " in front, as the consent test expects.
  const std::string text = "semantic UIA control is only available on Windows — use computer_screenshot + coordinate tools";
  EXPECT_EQ(imp::list_windows().error().message, text);
  EXPECT_EQ(imp::window_tree("app", 3).error().message, text);
  EXPECT_EQ(imp::read_element("a", "b", std::nullopt).error().message, text);
  EXPECT_EQ(imp::click_element("a", "b", "c").error().message, text);
  EXPECT_EQ(imp::type_into_element("a", "b", "c", true, true).error().message, text);
  EXPECT_EQ(imp::set_value("a", "b", "c").error().message, text);
}
