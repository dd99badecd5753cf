// The speech and vision tools against a loopback gateway: media fetching, the four requests,
// the image-generation stream, re-encoding with real ffmpeg, and the guard on local sources.
#include <httplib.h>

#include <thread>

#include "agent/speech_tools/speech_tools.hpp"
#include "fake_speech_gateway.hpp"
#include "guard/guard.hpp"
#include "media_fixture.hpp"
#include "tools/tools.hpp"

namespace media_test {
namespace {

namespace st = agent::speech_tools;

TEST(SpeechMedia, DataUrlsMimeTypesAndGatewayAddresses) {
  // `error` is the expected start of the message; left empty, it marks a case that must succeed.
  struct Data {
    std::string source;
    std::string bytes, mime, error;
  };
  // The payload is decoded as base64 even where the URL does not say so, which is why plain
  // "hello" fails. White space around the payload is dropped, but a line break inside it is an
  // error. The prefix must stand at the very start: with a blank before it, the text is taken as a
  // file name.
  for (const Data& c : std::vector<Data>{
           {"data:,SGk=", "Hi", "", ""},
           {"data:image/png;base64,iVBORw0KGgo=", "\x89PNG\r\n\x1a\n", "image/png", ""},
           {"data:text/plain, \n SGk= \n", "Hi", "text/plain", ""},
           {"data:text/plain,hello", "", "", "Failed to decode data URL: "},
           {"data:text/plain,SG\nk=", "", "", "Failed to decode data URL: "},
           {"data:no-comma", "", "", "Malformed data URL"},
           {" data:,SGk=", "", "", "Failed to read local file  data:,SGk=: "},
       }) {
    auto r = st::fetch_media_bytes(c.source, "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().message;
      EXPECT_EQ(r->first, c.bytes) << c.source;
      EXPECT_EQ(r->second, c.mime) << c.source;
    } else {
      ASSERT_FALSE(r.ok()) << c.source;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.source << ": " << r.error().message;
    }
  }
  // The type comes from what follows the last dot, in any case. "wav" has no dot and stays
  // unknown, while ".wav" counts as having the extension.
  for (auto [path, mime] : std::vector<std::pair<const char*, const char*>>{
           {"a.JPG", "image/jpeg"}, {"x.OPUS", "audio/ogg"}, {"x.tiff", "application/octet-stream"},
           {"wav", "application/octet-stream"}, {".wav", "audio/wav"}, {"a.m4a", "audio/mp4"}})
    EXPECT_EQ(st::mime_for_path(path), mime) << path;
  // The form sends the model first, then the file.
  auto [type, form] = st::gateway_form("m", "file", "audio", "BYTES", "audio/ogg");
  // The boundary is read from the content type, where it follows the 9 characters of "boundary=",
  // because the body must use the same one.
  const std::string boundary = type.substr(type.find("boundary=") + 9);
  EXPECT_EQ(form, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio\"\r\nContent-Type: "
                      "audio/ogg\r\n\r\nBYTES\r\n--" + boundary + "--\r\n");
  EXPECT_TRUE(st::audio_part_from_bytes("\x01\x02\x03")["url"].get<std::string>().ends_with("AQID"));

  models::Provider p;
  for (auto [tools_url, base, want] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"  ", " https://h.example/v1/ ", "https://h.example"},
           {"", "https://h.example/api/v1", "https://h.example/api"},
           {"http://t//v1", "https://h.example", "http://t/"},
           {"", "  ", ""}}) {
    p.tools_base_url = tools_url;
    p.base_url = base;
    EXPECT_EQ(st::speech_gateway(p).first, want) << base;
  }
}

TEST(SpeechMedia, ImageStreamTakesTheLastParsableEvent) {
  struct Case {
    std::string body, want;
  };
  // Lines that do not parse, such as "working", "50%" and "[DONE]", are passed over, so the last
  // good event stands. A url wins over b64_json. Bare base64 gets its image type from its first
  // characters, and data that is already a data URL stays as it is. CRLF endings and a missing
  // final line break are accepted.
  for (const Case& c : std::vector<Case>{
           {"data: {\"data\":[{\"url\":\"https://x/1.png\"}]}\n\ndata: [DONE]\n", "https://x/1.png"},
           {"data: {\"data\":[{\"url\":\"https://x/1\"}]}\r\ndata: {\"data\":[{\"url\":\"https://x/2\"}]}\r\n",
            "https://x/2"},
           {"data: working\ndata: {\"data\":[{\"b64_json\":\"/9j/AAA\"}]}\ndata: 50%\n", "data:image/jpeg;base64,/9j/AAA"},
           {"data:\ndata: {\"data\":[{\"b64_json\":\"iVBORw\"}]}", "data:image/png;base64,iVBORw"},
           {"data: {\"data\":[{\"url\":\"https://u\",\"b64_json\":\"R0lGOD\"}]}", "https://u"},
           {"data: {\"data\":[{\"b64_json\":\"data:image/gif;base64,R0l\"}]}", "data:image/gif;base64,R0l"},
           {": comment\nevent: done\n", "generate_image error: no data event in stream"},
           {"data: {\"data\":[]}\n", "generate_image error: no image in response ({\"data\":[]})"},
       }) {
    auto r = st::image_address_from_stream(c.body);
    EXPECT_EQ(r.ok() ? *r : r.error().message, c.want) << c.body;
  }
}

// gtest builds a new fixture for each test, so each has its own gateway and counts requests from
// zero.
class Speech : public MediaFolder {
 protected:
  std::optional<models::Provider> provider() const {
    models::Provider p;
    // The address carries "/v1/" on purpose: the tools have to cut it back to the gateway's root
    // before adding their own paths.
    p.base_url = gateway.base_url() + "/v1/";
    p.api_key = "gw-key";
    return p;
  }
  tools::Tools handle() const { return tools::Tools(tools::ToolContext{root, std::nullopt}, nullptr, nullptr, "s1", "m1"); }
  // `second` is the extra text of the kind called: the voice for tts, the size for
  // image_generation.
  st::SpeechResult call(const std::string& kind, const std::string& first, const std::string& second = "") const {
    return st::run_speech(provider(), "m-1", kind, first, second, handle());
  }
  // A two-second 440 Hz WAV made by real ffmpeg.
  fs::path wav() {
    fs::path p = root / "tone.wav";
    auto [ok, log] = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", p.string()});
    EXPECT_TRUE(ok) << log;
    return p;
  }
  testing_support::FakeSpeechGateway gateway;
};

TEST_F(Speech, TranscriptionUploadsOpusMadeByFfmpeg) {
  const fs::path audio = wav();
  gateway.answer(200, R"({"text":"hello there"})");
  auto r = call("asr", "tone.wav");
  EXPECT_EQ(r.text, "Transcript:\nhello there");
  // requests() is asked again after later calls, since this copy does not grow with them.
  auto reqs = gateway.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "m-1");
  EXPECT_EQ(reqs[0].file_name, "audio");
  EXPECT_EQ(reqs[0].file_type, "audio/ogg");
  EXPECT_EQ(reqs[0].authorization, "Bearer gw-key");
  testing_support::write_file(root / "up.ogg", reqs[0].file);
  EXPECT_EQ(probe_field(root / "up.ogg", "a:0", "codec_name"), "opus");
  // Opus decodes at 48 kHz; the rate it was encoded from stands in its header.
  const size_t head = reqs[0].file.find("OpusHead");
  ASSERT_NE(head, std::string::npos);
  uint32_t rate = 0;
  // In the OpusHead packet the input rate is a 32-bit little-endian number 12 bytes after the
  // start of the name: 8 for the name, then version, channel count and a two-byte pre-skip. The
  // loop goes from the highest byte down; 80 3E 00 00 gives 0x3E80 = 16000.
  for (int i = 3; i >= 0; --i) rate = rate << 8 | static_cast<uint8_t>(reqs[0].file[head + 12 + i]);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(probe_field(root / "up.ogg", "a:0", "channels"), "1");
  EXPECT_LT(reqs[0].file.size(), fs::file_size(audio) / 4);

  // WebM goes up as it is; a JSON answer without a text string is the transcript whole.
  gateway.answer(200, R"({"words":[]})");
  r = call("asr", "data:audio/webm;base64,AAECAw==");
  EXPECT_EQ(r.text, "Transcript:\n{\"words\":[]}");
  EXPECT_EQ(gateway.requests().back().file_type, "audio/webm");
  // The length is given because the data starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(gateway.requests().back().file, std::string("\0\1\2\3", 4));

  // Two at once: each gets its own conversion.
  gateway.answer(200, "ok", "text/plain");
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=880:duration=3", (root / "b.wav").string()});
  // The two recordings differ in length so the uploads can be told apart. If both calls converted
  // through one shared file, the two uploads could come out the same.
  std::jthread other([&] { call("asr", "b.wav"); });
  call("asr", "tone.wav");
  other.join();
  reqs = gateway.requests();
  // One upload from the first call, one for the WebM, and two from this pair.
  ASSERT_EQ(reqs.size(), 4u);
  testing_support::write_file(root / "x.ogg", reqs[2].file);
  testing_support::write_file(root / "y.ogg", reqs[3].file);
  auto duration = [&](const fs::path& p) {
    auto [ok, out] = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p.string()});
    return std::stod(out) > 2.5 ? 3 : 2;
  };
  // Either call may arrive first, so the check asks only that one upload is the 2-second tone and
  // the other the 3-second one, not which is which.
  EXPECT_NE(duration(root / "x.ogg"), duration(root / "y.ogg"));
}

TEST_F(Speech, WithoutFfmpegTheRecordingGoesUpAsFetched) {
  // The tone has to be made before PATH is emptied below, because making it needs ffmpeg.
  const fs::path audio = wav();
  fs::create_directories(root / "empty");
  ScopedEnv path("PATH", (root / "empty").string());
  ScopedEnv home("HOME", root.string());
  ScopedEnv unset("TOLVANE_FFMPEG_PATH", std::nullopt);
  auto r = call("asr", audio.string());
  // No answer was set in this test; "ok" is what the fake gateway gives by default.
  EXPECT_EQ(r.text, "Transcript:\nok");
  EXPECT_EQ(gateway.requests().at(0).file_type, "audio/wav");
  EXPECT_EQ(gateway.requests().at(0).file, testing_support::read_file(audio));
}

TEST_F(Speech, SpeechSynthesisRetriesOnceWithoutTheVoice) {
  // The 404 is used up by the first request; the retry then gets the standing answer set on the
  // next line.
  gateway.answer_next(404, "no such voice");
  gateway.answer(200, "RIFFaudio", "audio/wav");
  auto r = call("tts", " سلام ", "  ");
  EXPECT_EQ(r.text, "Audio generated. Playable below.");
  ASSERT_TRUE(r.part);
  EXPECT_EQ((*r.part)["type"], "audio");
  EXPECT_EQ((*r.part)["url"], "data:audio/wav;base64,UklGRmF1ZGlv");
  auto reqs = gateway.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The blank voice is replaced by "farsi", while the text goes out with its own blanks. The
  // second body has no voice field at all, so the gateway can choose.
  EXPECT_EQ(reqs[0].body, R"({"model":"m-1","input":" سلام ","voice":"farsi"})");
  EXPECT_EQ(reqs[1].body, R"({"model":"m-1","input":" سلام "})");

  // Now both the first try and the retry get the 404, so the error reaches the caller with the
  // status and the body's text.
  gateway.answer(404, "gone", "text/plain");
  EXPECT_EQ(call("tts", "hi").text, "text_to_speech error: backend returned 404 Not Found (gone).");
  EXPECT_EQ(call("tts", " ").text, "text_to_speech error: empty 'text'.");
  // The text is empty here too, so the message shows that a missing provider is noticed before an
  // empty input.
  EXPECT_EQ(st::run_speech(std::nullopt, "m", "tts", "", "", handle()).text,
            "tts error: no speech gateway configured for this provider.");
  EXPECT_EQ(call("music", "x").text, "music error: unknown speech tool.");
}

TEST_F(Speech, OcrSendsTheKeyOnlyToTheGatewaysOwnOrigin) {
  // A second server on the same host with another port. The port is part of an origin, so the key
  // must not be sent to it. other_auth stays empty unless an Authorization header arrives.
  httplib::Server other;
  std::optional<std::string> other_auth;
  other.Get("/i.png", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Authorization")) other_auth = req.get_header_value("Authorization");
    res.set_content("PNGDATA", "image/png");
  });
  const int port = other.bind_to_any_port("127.0.0.1");
  std::thread t([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  gateway.answer(200, "read text", "text/plain");
  auto r = call("ocr", "http://127.0.0.1:" + std::to_string(port) + "/i.png");
  EXPECT_EQ(r.text, "read text");
  EXPECT_FALSE(other_auth.has_value());
  auto reqs = gateway.requests();
  // The gateway saw the upload alone; the picture was fetched from the other server.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].file, "PNGDATA");
  EXPECT_EQ(reqs[0].file_type, "image/png");

  gateway.serve("own.jpg", "JPEGDATA", "image/jpeg");
  r = call("ocr", gateway.base_url() + "/files/own.jpg");
  reqs = gateway.requests();
  // The earlier upload, then the fetch of own.jpg from the gateway, then its upload. The fetch
  // carries the key because it goes to the gateway's own origin.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/files/own.jpg");
  EXPECT_EQ(reqs[1].authorization, "Bearer gw-key");
  EXPECT_EQ(reqs[2].file, "JPEGDATA");

  EXPECT_EQ(call("ocr", gateway.base_url() + "/files/none.png").text,
            "ocr_image error: Failed to fetch media (404 Not Found): " + gateway.base_url() + "/files/none.png");
  // listen_after_bind returns only after stop, so joining first would wait for ever.
  other.stop();
  t.join();
}

TEST_F(Speech, RefusedSourcesUploadNothing) {
  auto refused = call("ocr", "file:///etc/hostname").text;
  EXPECT_TRUE(refused.starts_with("ocr_image error: ")) << refused;
  // A "Failed" message would mean the tool had tried to read the address; a file URL has to be
  // turned down before that.
  EXPECT_EQ(refused.find("ocr_image error: Failed"), std::string::npos) << refused;

  tools::Tools deny = handle();
  deny.guard = std::make_shared<const guard::Guard>(guard::Guard::compile_from_json("{}", "/nonexistent-home", std::nullopt));
  deny.policy = guard::Policy::Deny;
  // run_speech is called directly because the fixture's `call` uses a handle without a guard.
  auto r = st::run_speech(provider(), "m-1", "ocr", "/etc/hostname", "", deny);
  EXPECT_TRUE(r.text.starts_with("ocr_image error: ⛔ the guard refused reading \"/etc/hostname\"")) << r.text;
  // A relative source is read from the run's folder.
  testing_support::write_file(root / "in.png", "P");
  gateway.answer(200, "fine", "text/plain");
  EXPECT_EQ(st::run_speech(provider(), "m-1", "ocr", "in.png", "", deny).text, "fine");
  // The one request is the upload of in.png, so neither refused source reached the gateway.
  EXPECT_EQ(gateway.requests().size(), 1u);

  testing_support::write_file(root / "big.bin", std::string(4096, 'x'));
  auto big = st::fetch_media_bytes((root / "big.bin").string(), "", 1024);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "Media is larger than the limit of 64 MiB");
  gateway.serve("big", std::string(4096, 'x'), "application/octet-stream");
  EXPECT_FALSE(st::fetch_media_bytes(gateway.base_url() + "/files/big", "", 1024).ok());
  // The limit is inclusive: 4096 bytes pass with a limit of 4096, while the same file is refused
  // at 1024, whether it is read from disk or over HTTP.
  EXPECT_TRUE(st::fetch_media_bytes(gateway.base_url() + "/files/big", "", 4096).ok());
}

TEST_F(Speech, ImageGenerationRequestAndPart) {
  gateway.answer(200, "data: {\"data\":[{\"b64_json\":\"/9j/4AAQ\"}]}\n\ndata: [DONE]\n", "text/event-stream");
  // A blank size is sent as null, not left out or sent as blanks; the later call shows that a real
  // size is trimmed.
  auto r = call("image_generation", "a cat", "  ");
  EXPECT_EQ(r.text, "Image generated. Shown below.");
  ASSERT_TRUE(r.part);
  // The gateway sent bare base64 without a type; image/jpeg was worked out from its "/9j/" start.
  EXPECT_EQ((*r.part)["url"], "data:image/jpeg;base64,/9j/4AAQ");
  EXPECT_TRUE((*r.part)["id"].get<std::string>().starts_with("image-"));
  auto reqs = gateway.requests();
  EXPECT_EQ(reqs[0].body, R"({"model":"m-1","prompt":"a cat","size":null,"n":1})");
  EXPECT_EQ(reqs[0].accept, "text/event-stream");
  call("image_generation", "x", " 512x512 ");
  EXPECT_EQ(gateway.requests().back().body, R"({"model":"m-1","prompt":"x","size":"512x512","n":1})");
  EXPECT_EQ(call("image_generation", " ").text, "generate_image error: empty 'prompt'.");
}

}  // namespace
}  // namespace media_test
