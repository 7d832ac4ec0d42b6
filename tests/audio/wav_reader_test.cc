/*
 * Tests the WAV reader by feeding it images built in memory, one installed recording and one AIFF
 * file, and comparing samples, return values and stderr text exactly. Helpers assemble a WAV image
 * from a description whose size fields can be made to disagree with the bytes behind them. Tables
 * of cases then pass these images to is_wav_image, read_wav or read_wav_within. The output vectors
 * of the table cases start with marker values, so a refusal has to leave them as they were. The
 * expected messages are rebuilt from the same source string that was passed in, as the reader
 * quotes it.
 */
#include "audio/wav_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// Serves both as a file to open and as a plain string: is_wav_image must reject it, and a
// memory-only read must fail on it with the buffer message although it names a recording.
const char speech_path[] =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

constexpr uint16_t tag_pcm = 1;
constexpr uint16_t tag_float = 3;
constexpr uint16_t tag_alaw = 6;
constexpr uint16_t tag_extensible = 0xFFFE;

// What goes into a WAV image made in memory.
struct wav_layout {
  // The defaults describe 16 kHz mono 16-bit PCM, which the reader accepts, so a test needs to set
  // only what it wants to differ.
  uint16_t format_tag = tag_pcm;
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  uint16_t bits = 16;
  std::string before_data;          // chunks between the format and the data chunk
  std::string data;                 // the bytes of the data chunk
  // Signed, so that a size can be declared too small as well as too large; the sum is cut to 32
  // bits when written.
  int64_t declared_data_extra = 0;  // added to the data chunk's size field
  int64_t riff_size_extra = 0;      // added to the RIFF size field
};

// Low byte first, as RIFF stores its numbers. Bits above the lowest sixteen are dropped, so a
// caller may pass a wider value.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Chunks are collected in body first, because the RIFF size that precedes them counts everything
// after itself. With plain PCM and nothing in before_data, the header takes 44 bytes: 12 for RIFF,
// size and WAVE, 24 for the format chunk and 8 for the data chunk's id and size. Tests that cut or
// patch an image rely on these offsets.
std::string make_wav(const wav_layout& w) {
  std::string fmt;
  put16(fmt, w.format_tag);
  put16(fmt, w.channels);
  put32(fmt, w.sample_rate);
  // Bytes per frame, with bits rounded up to whole bytes: 24-bit mono gives (24 + 7) / 8 = 3.
  const uint32_t block_align = w.channels * ((w.bits + 7u) / 8u);
  put32(fmt, w.sample_rate * block_align);
  put16(fmt, block_align);
  put16(fmt, w.bits);
  // The extension makes the format chunk 40 bytes instead of 16: a two-byte length, then the 22
  // bytes it announces, made of 2 for valid bits, 4 for the speaker mask and 16 for the subformat.
  if (w.format_tag == tag_extensible) {
    put16(fmt, 22);
    put16(fmt, w.bits);                   // valid bits
    put32(fmt, w.channels == 2 ? 3 : 4);  // front left and right, or front centre
    // The explicit length is needed because the bytes contain zeros, at which a string built from
    // a plain literal would end.
    fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  }

  std::string body = "WAVE";
  body += "fmt ";
  put32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt;
  body += w.before_data;
  body += "data";
  put32(body, static_cast<uint32_t>(w.data.size() + w.declared_data_extra));
  body += w.data;
  // RIFF chunks start at even offsets, so odd data gets a pad byte. The data chunk's size leaves
  // it out, while the RIFF size counts it through body.size().
  if (w.data.size() % 2 != 0) body.push_back('\0');

  std::string image = "RIFF";
  put32(image, static_cast<uint32_t>(body.size() + w.riff_size_extra));
  return image + body;
}

// Leaves before_data empty and both size corrections at zero, so the result is consistent until a
// test changes it.
wav_layout layout(uint16_t channels, uint32_t sample_rate, uint16_t bits, std::string data,
                  uint16_t format_tag = tag_pcm) {
  wav_layout w;
  w.format_tag = format_tag;
  w.channels = channels;
  w.sample_rate = sample_rate;
  w.bits = bits;
  w.data = std::move(data);
  return w;
}

std::string wav(uint16_t channels, uint32_t sample_rate, uint16_t bits, std::string data,
                uint16_t format_tag = tag_pcm) {
  return make_wav(layout(channels, sample_rate, bits, std::move(data), format_tag));
}

// Channels are interleaved by the caller: for stereo, each pair of values is one frame, left
// first.
std::string pcm16(const std::vector<int16_t>& values) {
  std::string bytes;
  for (int16_t v : values) put16(bytes, static_cast<uint16_t>(v));
  return bytes;
}

// Gives an empty string when the file can't be opened; no error is reported here.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Messages quote the source up to its first zero byte.
std::string refusal(const std::string& source, const char* what) {
  // c_str() does the cutting. The seven-frame mono image has a RIFF size of 50, stored as the byte
  // '2' and three zeros, so its message quotes just RIFF2.
  return "read_wav: WAV file '" + std::string(source.c_str()) + "' must be " + what + "\n";
}

// Unlike the other messages this one doesn't quote the source, so it is the same for every image
// that can't be parsed.
const char buffer_failure[] = "error: failed to open WAV file from fname buffer\n";

std::string path_failure(const std::string& source) {
  return "error: failed to open '" + std::string(source.c_str()) + "' as WAV file\n";
}

// The size field must equal the string's length minus 8, exactly. The twelve-byte case is the
// shortest that passes: size 4 covers only the word WAVE. It passes without a format or data
// chunk, so a true result doesn't mean that the image can be read.
TEST(IsWavImage, ChecksMagicAndRiffSize) {
  const std::string canonical = wav(1, 16000, 16, pcm16({1, 2}));
  std::string wrong_riff = canonical;
  wrong_riff[0] = 'r';
  std::string wrong_wave = canonical;
  wrong_wave[11] = 'e';
  std::string bigger = canonical;
  bigger.push_back('\0');
  struct {
    const char* name;
    std::string source;
    bool expected;
  } cases[] = {
      {"canonical image", canonical, true},
      {"twelve bytes, size 4", std::string("RIFF\x04\x00\x00\x00WAVE", 12), true},
      {"eleven bytes", std::string("RIFF\x03\x00\x00\x00WAV", 11), false},
      {"empty", "", false},
      {"not RIFF", wrong_riff, false},
      {"not WAVE", wrong_wave, false},
      {"one byte more than the size says", bigger, false},
      {"size one less", canonical.substr(0, canonical.size() - 1), false},
      {"a path", speech_path, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_wav_image(c.source), c.expected) << c.name;
}

TEST(ReadWav, MemoryImages) {
  const std::string mono = wav(1, 16000, 16, pcm16({0, 1, -1, 16384, -16384, 32767, -32768}));
  // Each value is divided by 32768, so 16384 gives 0.5 and -32768 gives exactly -1, while 32767
  // stays just below 1. These quotients fit a float without rounding, which is why the tests can
  // compare for equality.
  const std::vector<float> mono_samples = {
      0.0f, 0.000030517578125f, -0.000030517578125f, 0.5f, -0.5f, 0.999969482421875f, -1.0f};
  const std::string stereo_frames =
      pcm16({32767, 32767, -32768, -32768, 16384, -16384, 32767, -32768, 16384, 0});
  const std::string stereo = wav(2, 16000, 16, stereo_frames);
  // The mean is not rounded to a 16-bit step: 32767 and -32768 sum to -1, and half of that over
  // 32768 is -0.0000152587890625.
  const std::vector<float> stereo_mean = {0.999969482421875f, -1.0f, 0.0f, -0.0000152587890625f,
                                          0.25f};
  const std::vector<float> left = {0.999969482421875f, -1.0f, 0.5f, 0.999969482421875f, 0.5f};
  const std::vector<float> right = {0.999969482421875f, -1.0f, -0.5f, -1.0f, 0.0f};
  const std::string extensible = wav(2, 16000, 16, stereo_frames, tag_extensible);

  const std::string three = wav(3, 16000, 16, pcm16({1, 2, 3}));
  // Wrong in more than one way, to show which check comes first.
  const std::string three_cd_8bit = wav(3, 44100, 8, "abc");
  // Correct but for the sample rate, so it shows the rate refusal alone, and the stereo refusal
  // ahead of it when a split is asked for.
  const std::string mono_cd = wav(1, 44100, 16, pcm16({1, 2}));
  const std::string stereo_cd_8bit = wav(2, 44100, 8, "ab");
  const std::string pcm8 = wav(1, 16000, 8, "\x80\x81");
  // Six bytes are two whole frames of three bytes, so only the sample width is at fault.
  const std::string pcm24 = wav(1, 16000, 24, std::string(6, '\x01'));
  const std::string pcm32 = wav(1, 16000, 32, std::string(8, '\x01'));
  const std::string float32 = wav(1, 16000, 32, std::string(8, '\0'), tag_float);
  const std::string alaw = wav(1, 16000, 8, "\xD5\x55", tag_alaw);

  const std::string empty_mono = wav(1, 16000, 16, "");
  const std::string empty_stereo = wav(2, 16000, 16, "");
  // The data chunk claims eight frames; four are there.
  wav_layout short_data = layout(1, 16000, 16, pcm16({100, -100, 32767, -32768}));
  // Eight bytes are four more 16-bit mono frames than the data holds.
  short_data.declared_data_extra = 8;
  const std::string truncated = make_wav(short_data);
  wav_layout riff_off = layout(1, 16000, 16, pcm16({1}));
  riff_off.riff_size_extra = 1;
  const std::string riff_plus_one = make_wav(riff_off);
  // The same layout is reused, so this replaces the earlier +1 rather than adding to it.
  riff_off.riff_size_extra = -1;
  const std::string riff_minus_one = make_wav(riff_off);
  // libsndfile loops forever on an INFO entry whose size field steps backwards.
  wav_layout looping_list = layout(1, 16000, 16, pcm16({9, 8, 7}));
  // The size 0x14 counts INFO (4), the entry's id and size (8) and its text (8). The entry's size
  // 0xFFFFFFF8 is -8 when read as signed, just the length of its own id and size, which leads back
  // to the same entry. The text literal has seven characters; the length of 8 takes in its
  // terminating zero.
  looping_list.before_data = std::string("LIST\x14\x00\x00\x00INFOISF\xAC\xF8\xFF\xFF\xFF", 20) +
                             std::string("\x89\x9A\x9Amora", 8);
  const std::string list_metadata = make_wav(looping_list);
  std::string broken_fmt = mono;
  // Offset 12 is the id of the format chunk. Length and RIFF size stay right, so is_wav_image
  // still holds and the failure is reported for a buffer even when memory_only is false.
  std::memcpy(&broken_fmt[12], "junk", 4);
  // Uploads that stopped short, and what a writer that streams leaves: sizes of 0xFFFFFFFF.
  const std::string mono_cut = mono.substr(0, mono.size() - 3);        // five frames and a half
  const std::string stereo_cut = stereo.substr(0, stereo.size() - 5);  // three frames and a half
  wav_layout streamed = layout(1, 16000, 16, pcm16({0, 1, -1, 16384, -16384, 32767, -32768}));
  // The 14 bytes of the seven samples are added back by make_wav, which brings the field to
  // 0xFFFFFFFF.
  streamed.declared_data_extra = 0xFFFFFFFFu - 14;
  // An image's size less 8 is what make_wav would write as the RIFF size, so this correction also
  // ends at 0xFFFFFFFF. The image made here serves only for its length, which the corrections
  // don't affect.
  streamed.riff_size_extra = 0xFFFFFFFFu - (make_wav(streamed).size() - 8);
  const std::string streaming = make_wav(streamed);
  const std::string streaming_cut = streaming.substr(0, streaming.size() - 4);
  // The format chunk's content runs from byte 20 to 36, so ten of its sixteen bytes are left.
  const std::string cut_in_format = mono.substr(0, 30);
  const std::string cut_before_data = mono.substr(0, 36);
  // Leaves one and a half frames.
  const std::string cd_cut = mono_cd.substr(0, mono_cd.size() - 1);

  struct {
    const char* name;
    std::string source;
    bool split_channels;
    // When false, a source that is_wav_image rejects is opened as a path, so an image with a wrong
    // size fails with the path message. When true, the same bytes are read as an image as far as
    // they go.
    bool memory_only;
    bool loaded;
    std::string message;
    // Expected outputs; they are compared only where loaded is true, and channels only if a split
    // was asked for as well.
    std::vector<float> samples = {};
    std::vector<std::vector<float>> channels = {};
  } cases[] = {
      {"mono", mono, false, true, true, "", mono_samples, {}},
      {"mono, not only memory", mono, false, false, true, "", mono_samples, {}},
      {"stereo averages", stereo, false, true, true, "", stereo_mean, {}},
      {"stereo split", stereo, true, true, true, "", stereo_mean, {left, right}},
      {"extensible stereo", extensible, true, true, true, "", stereo_mean, {left, right}},
      {"mono split", mono, true, true, false, refusal(mono, "stereo for diarization")},
      {"three channels", three, false, true, false, refusal(three, "mono or stereo")},
      {"three channels split", three, true, true, false, refusal(three, "mono or stereo")},
      {"three channels 44.1 kHz 8-bit", three_cd_8bit, false, true, false,
       refusal(three_cd_8bit, "mono or stereo")},
      {"mono 44.1 kHz split", mono_cd, true, true, false,
       refusal(mono_cd, "stereo for diarization")},
      {"mono 44.1 kHz", mono_cd, false, true, false, refusal(mono_cd, "16 kHz")},
      {"stereo 44.1 kHz 8-bit", stereo_cd_8bit, false, true, false,
       refusal(stereo_cd_8bit, "16 kHz")},
      {"8-bit", pcm8, false, true, false, refusal(pcm8, "16-bit")},
      {"24-bit", pcm24, false, true, false, refusal(pcm24, "16-bit")},
      {"32-bit", pcm32, false, true, false, refusal(pcm32, "16-bit")},
      {"32-bit float", float32, false, true, false, refusal(float32, "16-bit")},
      {"A-law", alaw, false, true, false, refusal(alaw, "16-bit")},
      {"metadata is not read",
       list_metadata,
       false,
       true,
       true,
       "",
       {0.000274658203125f, 0.000244140625f, 0.000213623046875f}},
      {"empty data chunk", empty_mono, false, true, true, "", {}, {}},
      {"empty data chunk split", empty_stereo, true, true, true, "", {}, {{}, {}}},
      {"truncated data",
       truncated,
       false,
       true,
       true,
       "",
       {0.0030517578125f, -0.0030517578125f, 0.999969482421875f, -1.0f}},
      {"RIFF size + 1 is taken for a path", riff_plus_one, false, false, false,
       path_failure(riff_plus_one)},
      {"RIFF size - 1 is taken for a path", riff_minus_one, false, false, false,
       path_failure(riff_minus_one)},
      {"RIFF size + 1, memory only: one byte cut",
       riff_plus_one,
       false,
       true,
       true,
       "",
       {0.000030517578125f}},
      {"cut short", mono_cut, false, true, true, "",
       std::vector<float>(mono_samples.begin(), mono_samples.begin() + 5)},
      {"cut short, stereo split",
       stereo_cut,
       true,
       true,
       true,
       "",
       std::vector<float>(stereo_mean.begin(), stereo_mean.begin() + 3),
       {std::vector<float>(left.begin(), left.begin() + 3),
        std::vector<float>(right.begin(), right.begin() + 3)}},
      {"sizes of 0xFFFFFFFF", streaming, false, true, true, "", mono_samples},
      {"sizes of 0xFFFFFFFF, cut short", streaming_cut, false, true, true, "",
       std::vector<float>(mono_samples.begin(), mono_samples.begin() + 5)},
      {"cut short is taken for a path without memory only", mono_cut, false, false, false,
       path_failure(mono_cut)},
      // What is cut short is read as it is: the format's refusals hold.
      {"cut short at 44.1 kHz", cd_cut, false, true, false, refusal(cd_cut, "16 kHz")},
      {"cut inside the format chunk", cut_in_format, false, true, false, buffer_failure},
      {"cut before the data chunk", cut_before_data, false, true, false, buffer_failure},
      {"unreadable image", broken_fmt, false, true, false, buffer_failure},
      {"unreadable image, not only memory", broken_fmt, false, false, false, buffer_failure},
      {"a path, memory only", speech_path, false, true, false, buffer_failure},
      {"missing file", "/nonexistent/speech.wav", false, false, false,
       path_failure("/nonexistent/speech.wav")},
  };

  // Outputs start out holding something, so that untouched and overwritten can be told apart.
  const std::vector<float> old_samples = {0.125f};
  // Three channels, a count that no successful split in the table gives.
  const std::vector<std::vector<float>> old_channels = {{0.25f}, {0.5f}, {0.75f}};
  for (const auto& c : cases) {
    std::vector<float> samples = old_samples;
    std::vector<std::vector<float>> channels = old_channels;
    // Capture has to start before the call and be collected before the next case starts its own.
    // Comparing the whole text also proves that a successful read prints nothing.
    testing::internal::CaptureStderr();
    const bool loaded = read_wav(c.source, samples, channels, c.split_channels, c.memory_only);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
    EXPECT_EQ(loaded, c.loaded) << c.name;
    EXPECT_EQ(samples, c.loaded ? c.samples : old_samples) << c.name;
    // Without a split, even a successful read must leave channels alone.
    EXPECT_EQ(channels, c.loaded && c.split_channels ? c.channels : old_channels) << c.name;
  }
}

// The duration limit counts the frames that are really there, so a header that lies either way
// changes nothing, and no frame past the limit and one is decoded.
TEST(ReadWavWithin, FramesPastTheLimitAreRefused) {
  std::vector<int16_t> ramp(32000);
  // The subtraction is unsigned and wraps for the first thousand values of each period; the cast
  // to 16 bits brings them back as negatives. The ramp therefore runs from -1000 to 999 and
  // repeats.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 2000 - 1000);
  const std::string two_seconds = wav(1, 16000, 16, pcm16(ramp));
  // Six values of 7, which make three stereo frames.
  std::vector<int16_t> frames_3(6, 7);
  const std::string stereo_three_frames = wav(2, 16000, 16, pcm16(frames_3));
  // The data chunk claims three hours; two seconds are there.
  wav_layout claims_hours = layout(1, 16000, 16, pcm16(ramp));
  // One second of 16 kHz 16-bit mono is 32000 bytes.
  claims_hours.declared_data_extra = 3 * 3600 * 32000;
  const std::string lying_header = make_wav(claims_hours);
  std::vector<float> ramp_samples(ramp.size());
  for (size_t i = 0; i < ramp.size(); ++i) ramp_samples[i] = ramp[i] / 32768.0f;

  const struct {
    const char* name;
    std::string source;
    // Zero means no limit; otherwise a recording of exactly this many frames is still accepted.
    int64_t max_frames;
    bool split_channels;
    wav_result result;
    // Empty for too_long as well: that outcome is told by the result alone, without a line on
    // stderr.
    std::string message;
  } cases[] = {
      {"no limit", two_seconds, 0, false, wav_result::loaded, ""},
      {"exactly at the limit", two_seconds, 32000, false, wav_result::loaded, ""},
      {"one frame over", two_seconds, 31999, false, wav_result::too_long, ""},
      {"far over", two_seconds, 16000, false, wav_result::too_long, ""},
      {"header claims hours", lying_header, 32000, false, wav_result::loaded, ""},
      {"header claims hours, over", lying_header, 16000, false, wav_result::too_long, ""},
      {"stereo counts frames, not samples", stereo_three_frames, 3, true, wav_result::loaded, ""},
      {"stereo one frame over", stereo_three_frames, 2, true, wav_result::too_long, ""},
      {"refusals come first", two_seconds, 1, true, wav_result::unreadable,
       refusal(two_seconds, "stereo for diarization")},
  };
  const std::vector<float> old_samples = {0.125f};
  const std::vector<std::vector<float>> old_channels = {{0.25f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples = old_samples;
    std::vector<std::vector<float>> channels = old_channels;
    testing::internal::CaptureStderr();
    const wav_result result =
        read_wav_within(c.source, c.max_frames, samples, channels, c.split_channels, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(result, c.result);
    if (result != wav_result::loaded) {
      EXPECT_EQ(samples, old_samples) << "outputs unchanged";
      EXPECT_EQ(channels, old_channels) << "outputs unchanged";
    } else if (c.source != stereo_three_frames) {
      EXPECT_EQ(samples, ramp_samples);
    } else {
      // The stereo case has its own expectations, since it isn't made from the ramp: one entry per
      // channel, and one averaged sample per frame.
      EXPECT_EQ(channels.size(), 2u);
      EXPECT_EQ(samples.size(), 3u);
    }
  }
}

TEST(ReadWav, RecordingByPathAndInMemory) {
  const std::string bytes = read_file(speech_path);
  // The expected samples below are taken from offset 44, which is right only if the data chunk's
  // id stands at 36.
  ASSERT_EQ(bytes.substr(36, 4), "data") << "a canonical 44-byte header";
  ASSERT_TRUE(is_wav_image(bytes));
  std::vector<float> expected((bytes.size() - 44) / 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    // Read as unsigned so that a low byte of 0x80 or more isn't sign-extended over the high one.
    // The cast to int16_t then restores the sign: FF FF becomes 65535 and then -1.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&bytes[44 + 2 * i]);
    expected[i] = static_cast<int16_t>(p[0] | p[1] << 8) / 32768.0f;
  }

  std::vector<std::vector<float>> channels;
  std::vector<float> by_path;
  EXPECT_TRUE(read_wav(speech_path, by_path, channels, false, false));
  EXPECT_EQ(by_path, expected);
  std::vector<float> in_memory;
  EXPECT_TRUE(read_wav(bytes, in_memory, channels, false, true));
  EXPECT_EQ(in_memory, expected);
  // Neither read asked for a split.
  EXPECT_TRUE(channels.empty());

  // An upload of the recording that stopped halfway is its first half.
  const size_t half = expected.size() / 2;
  std::vector<float> first_half;
  // The extra byte leaves half a sample at the end, which must be dropped rather than decoded.
  EXPECT_TRUE(read_wav(bytes.substr(0, 44 + 2 * half + 1), first_half, channels, false, true));
  EXPECT_EQ(first_half, std::vector<float>(expected.begin(), expected.begin() + half));
}

// libsndfile reads AIFF, FLAC and more by path; only the WAV family is taken for a WAV file.
TEST(ReadWav, OtherContainersAreNotWav) {
  // AIFF, 16 kHz, 16-bit mono, four frames: what would pass every check as WAV.
  const std::string comm = std::string("\0\x01", 2) +                      // channels
                           std::string("\0\0\0\x04", 4) +                  // frames
                           std::string("\0\x10", 2) +                      // bits
                           std::string("\x40\x0C\xFA\0\0\0\0\0\0\0", 10);  // 16000, 80-bit
  // Eight bytes of offset and block size, then four 16-bit frames.
  const std::string ssnd = std::string(8, '\0') + std::string(8, '\x01');
  const std::string aiff = std::string("FORM\0\0\0\x36", 8) + "AIFF" +
                           std::string("COMM\0\0\0\x12", 8) + comm +
                           std::string("SSND\0\0\0\x10", 8) + ssnd;
  // Checks the hand-written FORM size: 4 for AIFF, 8 + 18 for COMM and 8 + 16 for SSND make 54, or
  // 0x36, and the FORM id and size add 8.
  ASSERT_EQ(aiff.size(), 0x36u + 8u);
  std::string path = testing::TempDir() + "velmora-aiff-XXXXXX";
  // mkstemp replaces the X's in place, so path holds the real name from here on.
  const int fd = mkstemp(&path[0]);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, aiff.data(), aiff.size()), static_cast<ssize_t>(aiff.size()));
  close(fd);

  std::vector<float> samples;
  std::vector<std::vector<float>> channels;
  testing::internal::CaptureStderr();
  // memory_only is false so that the file is really opened by its path.
  EXPECT_FALSE(read_wav(path, samples, channels, false, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), path_failure(path));
  EXPECT_TRUE(samples.empty());
  unlink(path.c_str());
}

}  // namespace
