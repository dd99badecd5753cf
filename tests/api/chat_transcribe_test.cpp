// Voice input over real HTTP: the multipart form, the provider's speech gateway (a fake on
// loopback), re-encoding with the real ffmpeg, and the error answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "api/chat/chat.hpp"
#include "agent/speech_tools/speech_tools.hpp"
#include "media/media.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "fake_speech_gateway.hpp"
#include "session_fixture.hpp"
#include "app_state/app_state.hpp"

namespace {

using core::json::Json;
using session_tests::SessionApiTest;
using testing_support::FakeSpeechGateway;

// One part of the hand-built form. An empty name or type leaves that header piece out, which lets
// tests send parts a normal client would not.
struct Part {
  std::string name;
  std::string content;
  std::string type;       // content type ("" for none)
  bool is_file = false;
};

// A second of 16-bit mono PCM sine at 8 kHz as a WAV file.
std::string wav_tone() {
  // 8000 samples at 8000 per second give the one second, or 16000 bytes of data at two bytes a
  // sample.
  const uint32_t rate = 8000, n = 8000;
  std::string data;
  for (uint32_t i = 0; i < n; ++i) {
    auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    // WAV stores samples low byte first, whatever the byte order of the machine.
    data.push_back(static_cast<char>(s & 0xff));
    data.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  auto u32 = [](uint32_t v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  // The RIFF size leaves out its own 8 bytes: 36 is "WAVE" (4), the format chunk (8 + 16) and the
  // data chunk's header (8). With 16000 bytes of data the field holds 16036 and the whole file is
  // 16044 bytes. The format fields are PCM, one channel, rate, bytes per second, bytes per frame
  // and bits per sample.
  return "RIFF" + u32(36 + data.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
         u16(16) + "data" + u32(data.size()) + data;
}

// Points TMPDIR at a private folder for the length of each test, so that files left behind by a
// conversion show up in temp_is_empty().
class TranscribeTest : public SessionApiTest {
 protected:
  void SetUp() override {
    SessionApiTest::SetUp();
    tmp_ = std::make_unique<core::TempDir>(core::TempDir::create("asr_tmp_").value());
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may not outlive the setenv that follows.
    // An unset variable leaves old_tmp_ empty, which differs from one set to an empty string.
    if (old) old_tmp_ = old;
    setenv("TMPDIR", tmp_->path().c_str(), 1);
  }
  void TearDown() override {
    // The variable is restored before the folder is deleted, so TMPDIR does not point at a folder
    // that is gone.
    if (old_tmp_) setenv("TMPDIR", old_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
    tmp_.reset();
    SessionApiTest::TearDown();
  }

  // Returns the new provider's id. An empty model name creates a provider without models.
  std::string add_provider(const std::string& base, const std::string& key, const std::string& model = "whisper") {
    return app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("speech", base, key);
      if (!model.empty()) s.add_model(p.id, model, model);
      return p.id;
    });
  }

  // Writes the multipart body by hand and posts it to the transcribe route. Contents go in
  // unescaped, so a part must not contain the boundary line.
  test_client::Reply send(const std::vector<Part>& parts) {
    const std::string b = "XyZbOuNdArY";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + b + "\r\nContent-Disposition: form-data";
      if (!p.name.empty()) body += "; name=\"" + p.name + "\"";
      if (p.is_file) body += "; filename=\"rec\"";
      body += "\r\n";
      if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
      body += "\r\n" + p.content + "\r\n";
    }
    // The closing boundary with its two extra dashes ends the form; the broken form in a later
    // test leaves it out.
    body += "--" + b + "--\r\n";
    test_client::Call c;
    c.method = "POST";
    c.url = url("/api/transcribe");
    c.headers = {"Content-Type: multipart/form-data; boundary=" + b};
    c.body = body;
    c.send_body = true;
    return test_client::request(c);
  }

  static Json parsed(const test_client::Reply& r) { return Json::parse(r.body); }

  bool temp_is_empty() const { return std::filesystem::is_empty(tmp_->path()); }

  std::unique_ptr<core::TempDir> tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(TranscribeTest, WebmGoesUnchangedToTheDefaultModelsGateway) {
  FakeSpeechGateway gw;
  gw.answer(200, R"({"text":"salam donya","lang":"fa"})");
  // The address already ends in "/v1/", yet the path checked below holds "/v1" once, because the
  // gateway address is stripped of it first.
  add_provider(gw.base_url() + "/v1/", "speech-key");
  auto r = send({{"file", "WEBMBYTES", "audio/webm;codecs=opus", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Of the gateway's answer only the text is passed on; "lang" is dropped.
  EXPECT_EQ(r.body, R"({"ok":true,"text":"salam donya"})");
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(reqs[0].authorization, "Bearer speech-key");
  EXPECT_EQ(reqs[0].model, "whisper");
  EXPECT_EQ(reqs[0].file, "WEBMBYTES");
  // The upload was named "rec", so the client's file name is not what the gateway receives.
  EXPECT_EQ(reqs[0].file_name, "audio");
  EXPECT_EQ(reqs[0].file_type, "audio/webm;codecs=opus");
}

TEST_F(TranscribeTest, WavIsReencodedToOggOpusWithRealFfmpeg) {
  ASSERT_TRUE(media::find_ffmpeg()) << "ffmpeg is listed in scripts/deps.txt";
  FakeSpeechGateway gw;
  // This answer is not JSON, so the whole body becomes the text, with its line break kept.
  gw.answer(200, "hello\n", "text/plain");
  std::string pid = add_provider(gw.base_url(), "");
  // Of two model_id fields the last one counts. Neither "a" nor "b" is stored for the provider, so
  // the id is passed on without a lookup.
  auto r = send({{"file", wav_tone(), "audio/wav", true}, {"provider_id", pid}, {"model_id", "a"}, {"model_id", "b"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["text"], "hello\n");
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].file_type, "audio/ogg");
  // "OggS" opens every Ogg page; the size check below rules out a file of little more than a
  // header.
  EXPECT_TRUE(reqs[0].file.starts_with("OggS"));
  EXPECT_GT(reqs[0].file.size(), 64u);
  EXPECT_EQ(reqs[0].model, "b");
  // Sent with nothing after "Bearer " (the receiving side drops the trailing blank).
  EXPECT_EQ(core::text::trim(reqs[0].authorization.value_or("")), "Bearer");
  // The conversion's files lived in a private folder that is gone.
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(TranscribeTest, UnconvertibleRecordingIsSentAsUploaded) {
  FakeSpeechGateway gw;
  add_provider(gw.base_url(), "k");
  // Not audio at all: ffmpeg fails and the bytes go as they came, type included.
  auto r = send({{"file", "not really a wav", "audio/wav", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  // One gateway serves all three uploads of this test, so the index into its requests is the order
  // of sending.
  EXPECT_EQ(gw.requests().at(0).file, "not really a wav");
  EXPECT_EQ(gw.requests().at(0).file_type, "audio/wav");
  EXPECT_TRUE(temp_is_empty());
  // Without a usable type the recording counts as WebM and is not converted.
  auto r2 = send({{"file", "raw", "", true}});
  ASSERT_EQ(r2.status, 200);
  EXPECT_EQ(gw.requests().at(1).file_type, "audio/webm");
  // Without ffmpeg the same holds.
  setenv("TOLVANE_FFMPEG_PATH", "/nonexistent/ffmpeg", 1);
  // A copy is needed because the next setenv may overwrite the storage that getenv points to.
  auto saved_path = std::string(std::getenv("PATH"));
  setenv("PATH", "/nonexistent", 1);
  auto r3 = send({{"file", wav_tone(), "audio/wav", true}});
  // Both variables are put back before the assertion below, which leaves the test at once on
  // failure and would otherwise let the broken PATH reach later tests.
  setenv("PATH", saved_path.c_str(), 1);
  unsetenv("TOLVANE_FFMPEG_PATH");
  ASSERT_EQ(r3.status, 200);
  EXPECT_EQ(gw.requests().at(2).file_type, "audio/wav");
}

TEST_F(TranscribeTest, GatewayAnswersAndRequestFaults) {
  FakeSpeechGateway gw;
  std::string pid = add_provider(gw.base_url(), "k");

  gw.answer(200, R"({"other":1})");
  // JSON without a "text" member is returned whole, as the raw body.
  EXPECT_EQ(parsed(send({{"file", "x", "audio/ogg", true}}))["text"], R"({"other":1})");

  gw.answer(401, "denied", "text/plain");
  auto denied = send({{"file", "x", "audio/ogg", true}});
  // A refusal by the gateway is reported as 502, with its own status and body inside the message,
  // so the client does not mistake it for a 401 of this server.
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(denied.body, R"j({"ok":false,"error":"transcription backend returned 401 Unauthorized (denied)"})j");

  // Every row must be refused before the gateway is called: it still answers 401, which would show
  // up as 502 instead of 400. The first row shows that an empty recording is reported ahead of an
  // unknown provider, the second that a file part must be named "file", and the last that a
  // provider id is not trimmed.
  struct Case {
    std::vector<Part> parts;
    int status;
    const char* error;
  } cases[] = {
      {{{"file", "", "audio/ogg", true}, {"provider_id", "nope"}}, 400, "no audio file in request"},
      {{{"audio", "x", "audio/ogg", true}, {"", "y", "", false}}, 400, "no audio file in request"},
      {{{"file", "x", "audio/ogg", true}, {"provider_id", "nope"}}, 400, "no speech gateway configured for this provider"},
      {{{"file", "x", "audio/ogg", true}, {"provider_id", " " + pid}}, 400,
       "no speech gateway configured for this provider"},
  };
  for (const auto& c : cases) {
    auto r = send(c.parts);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(parsed(r)["error"], c.error);
  }

  // A gateway that does not answer.
  std::string dead = app_->providers.with([&](stores::providers::ProviderStore& s) {
    // This provider has no model, yet naming it is enough to get past the gateway check, so the
    // failure is a 502 from the connection and not a 400.
    return s.create_provider("dead", "http://127.0.0.1:1", "k").id;
  });
  auto down = send({{"file", "x", "audio/ogg", true}, {"provider_id", dead}});
  EXPECT_EQ(down.status, 502);
  // Only the prefix is compared, since the rest is the text of the connection error.
  EXPECT_TRUE(parsed(down)["error"].get<std::string>().starts_with("transcription backend unavailable: "));

  // A form that breaks off in the middle of a part.
  test_client::Call broken;
  broken.method = "POST";
  broken.url = url("/api/transcribe");
  broken.headers = {"Content-Type: multipart/form-data; boundary=XyZ"};
  // The body stops after "abc" with no boundary behind it, so the end of the part cannot be found.
  broken.body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc";
  broken.send_body = true;
  auto cut = test_client::request(broken);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, R"j({"ok":false,"error":"bad multipart: Error parsing `multipart/form-data` request"})j");

  // Not a multipart form at all.
  test_client::Call c;
  c.method = "POST";
  c.url = url("/api/transcribe");
  c.headers = {"Content-Type: application/json"};
  c.body = "{}";
  c.send_body = true;
  auto plain = test_client::request(c);
  EXPECT_EQ(plain.status, 400);
  // Without a boundary the request is refused in plain text, not in the JSON shape of the other
  // errors.
  EXPECT_EQ(plain.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(TranscribeTest, NoEnabledModelMeansNoGateway) {
  FakeSpeechGateway gw;
  std::string pid = add_provider(gw.base_url(), "k");
  // The provider keeps its address and key, but the upload names no provider, so the choice runs
  // through the default model, and disabling the single model leaves none.
  app_->providers.with([&](stores::providers::ProviderStore& s) { s.set_model_enabled(pid, "whisper", false); });
  auto r = send({{"file", "x", "audio/ogg", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parsed(r)["error"], "no speech gateway configured for this provider");
  // Proves that the recording never left the server.
  EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
