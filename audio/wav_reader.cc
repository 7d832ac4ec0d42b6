#include "audio/wav_reader.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav_chunks.h"
#include "engine/velmora.h"

namespace {

// Frames are pulled in blocks rather than in one read of the header's frame count, so that a
// header claiming an absurd length costs no more memory than the data actually present.
constexpr sf_count_t frames_per_read = 4096;

// A WAV image in memory, seen by libsndfile's virtual I/O as a read-only file.
struct memory_file {
  const char* data = nullptr;
  sf_count_t size = 0;
  sf_count_t position = 0;
};

sf_count_t memory_length(void* user_data) { return static_cast<memory_file*>(user_data)->size; }

sf_count_t memory_seek(sf_count_t offset, int whence, void* user_data) {
  memory_file* file = static_cast<memory_file*>(user_data);
  sf_count_t base = 0;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = file->position;
      break;
    case SEEK_END:
      base = file->size;
      break;
    default:
      return -1;
  }
  // Offsets come from the header being parsed, so they may be anything. As with a file, a
  // position past the end is allowed (reads there give nothing); one before the start, or one
  // that would overflow, is refused.
  if (offset < 0 ? offset < -base : offset > INT64_MAX - base) return -1;
  file->position = base + offset;
  return file->position;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user_data) {
  memory_file* file = static_cast<memory_file*>(user_data);
  sf_count_t left = file->size - file->position;
  if (count > left) count = left;
  if (count <= 0) return 0;
  std::memcpy(destination, file->data + file->position, static_cast<size_t>(count));
  file->position += count;
  return count;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user_data) { return static_cast<memory_file*>(user_data)->position; }

// The container families of RIFF WAV; anything else libsndfile can read (AIFF, FLAC, Ogg...)
// is not a WAV file and is refused like unreadable content.
bool is_wav_container(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
      return true;
    default:
      return false;
  }
}

uint32_t read_le32(const char* bytes) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Reads every frame libsndfile can deliver as interleaved 16-bit values, but no more than
// limit. A data chunk shorter than its header claims yields only the frames that are really
// there.
std::vector<int16_t> read_all_frames(SNDFILE* file, const SF_INFO& info, sf_count_t limit) {
  std::vector<int16_t> interleaved;
  const sf_count_t channels = info.channels;
  const sf_count_t frames = info.frames < limit ? info.frames : limit;
  sf_count_t total = 0;
  while (total < frames) {
    sf_count_t want = frames - total;
    if (want > frames_per_read) want = frames_per_read;
    interleaved.resize(static_cast<size_t>((total + want) * channels));
    sf_count_t got = sf_readf_short(file, interleaved.data() + total * channels, want);
    if (got <= 0) break;
    total += got;
    if (got < want) break;
  }
  interleaved.resize(static_cast<size_t>(total * channels));
  return interleaved;
}

}  // namespace

bool is_wav_image(const std::string& source) {
  if (source.size() < 12) return false;
  if (std::memcmp(source.data(), "RIFF", 4) != 0) return false;
  if (std::memcmp(source.data() + 8, "WAVE", 4) != 0) return false;
  const uint32_t riff_end = read_le32(source.data() + 4) + 8u;
  return static_cast<uint64_t>(riff_end) == static_cast<uint64_t>(source.size());
}

bool is_cut_wav_image(const std::string& source) {
  if (source.size() < 12) return false;
  if (std::memcmp(source.data(), "RIFF", 4) != 0) return false;
  if (std::memcmp(source.data() + 8, "WAVE", 4) != 0) return false;
  const uint32_t riff_size = read_le32(source.data() + 4);
  return riff_size == 0xFFFFFFFFu || uint64_t{riff_size} + 8 > source.size();
}

bool read_wav(const std::string& source, std::vector<float>& samples,
              std::vector<std::vector<float>>& channel_samples, bool split_channels,
              bool memory_only) {
  return read_wav_within(source, 0, samples, channel_samples, split_channels, memory_only) ==
         wav_result::loaded;
}

wav_result read_wav_within(const std::string& source, int64_t max_frames,
                           std::vector<float>& samples,
                           std::vector<std::vector<float>>& channel_samples, bool split_channels,
                           bool memory_only, const char* shown_name) {
  // The messages carry the name they have always had, read_wav's.
  const char* const function_name = "read_wav";
  // Messages quote the source up to its first zero byte, as a C string would end.
  const char* name = shown_name != nullptr ? shown_name : source.c_str();
  // Bytes from a client may be a file that stopped short, or one a streaming writer never went
  // back to give its length: what is there is read. A name the server chose is a path.
  const bool image = is_wav_image(source) || (memory_only && is_cut_wav_image(source));
  if (memory_only && !image) {
    std::fprintf(stderr, "error: failed to open WAV file from fname buffer\n");
    return wav_result::unreadable;
  }

  SF_INFO info{};
  SNDFILE* file = nullptr;
  memory_file memory;
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  // Uploads reach libsndfile only as their format and sample data: its parsers of metadata
  // chunks can be sent into endless loops by crafted sub-chunk sizes (a LIST INFO entry whose
  // size points backwards, for one), and nothing here reads metadata.
  std::string essential;
  if (image) {
    essential = essential_wav_chunks(source);
    memory.data = essential.data();
    memory.size = static_cast<sf_count_t>(essential.size());
    file = sf_open_virtual(&io, SFM_READ, &info, &memory);
  } else {
    file = sf_open(name, SFM_READ, &info);
  }
  if (file != nullptr && !is_wav_container(info.format)) {
    sf_close(file);
    file = nullptr;
  }
  if (file == nullptr) {
    if (image) {
      std::fprintf(stderr, "error: failed to open WAV file from fname buffer\n");
    } else {
      std::fprintf(stderr, "error: failed to open '%s' as WAV file\n", name);
    }
    return wav_result::unreadable;
  }

  bool refused = true;
  if (info.channels != 1 && info.channels != 2) {
    std::fprintf(stderr, "%s: WAV file '%s' must be mono or stereo\n", function_name, name);
  } else if (split_channels && info.channels != 2) {
    std::fprintf(stderr, "%s: WAV file '%s' must be stereo for diarization\n", function_name, name);
  } else if (info.samplerate != VELMORA_SAMPLE_RATE) {
    std::fprintf(stderr, "%s: WAV file '%s' must be %i kHz\n", function_name, name,
                 VELMORA_SAMPLE_RATE / 1000);
  } else if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    // The stored sample width decides, not what the reader could convert it to.
    std::fprintf(stderr, "%s: WAV file '%s' must be 16-bit\n", function_name, name);
  } else {
    refused = false;
  }
  if (refused) {
    sf_close(file);
    return wav_result::unreadable;
  }

  // One frame past the limit is enough to know that there are too many.
  const sf_count_t limit = max_frames > 0 ? max_frames + 1 : info.frames;
  std::vector<int16_t> s = read_all_frames(file, info, limit);
  sf_close(file);
  if (max_frames > 0 && static_cast<int64_t>(s.size() / info.channels) > max_frames) {
    return wav_result::too_long;
  }

  const bool stereo = info.channels == 2;
  const size_t n = s.size() / static_cast<size_t>(info.channels);
  std::vector<float> mono(n);
  for (size_t i = 0; i < n; ++i) {
    if (stereo) {
      mono[i] = static_cast<float>(int32_t{s[2 * i]} + int32_t{s[2 * i + 1]}) / 65536.0f;
    } else {
      mono[i] = static_cast<float>(s[i]) / 32768.0f;
    }
  }
  if (split_channels) {
    std::vector<std::vector<float>> split(2, std::vector<float>(n));
    for (size_t i = 0; i < n; ++i) {
      split[0][i] = static_cast<float>(s[2 * i]) / 32768.0f;
      split[1][i] = static_cast<float>(s[2 * i + 1]) / 32768.0f;
    }
    channel_samples = std::move(split);
  }
  samples = std::move(mono);
  return wav_result::loaded;
}
