// TrackDecoder: one MP3 or WAV file opened for decoding.
//
// The file is read through a buffered reader of 8192 bytes and decoded by libsndfile, which
// detects the format from the file's content (not its name). A decoder is used by one thread at
// a time: a worker of the audio thread opens it and either drops it again (Load only proves that
// a file can be decoded, and measures it) or hands it to a playback, whose feeder thread then
// reads it to the end and closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "velmora/app_error.h"

struct sf_private_tag;  // libsndfile's SNDFILE

namespace velmora::audio {

class TrackDecoder {
 public:
  static constexpr std::size_t kReadBufferBytes = 8192;

  // Opens `path` (UTF-8 text, as a setlist keeps it; platform::path_from_utf8) and creates a
  // decoder on it. Only a regular file is opened, and a named pipe never blocks the open. Fails
  // with Io "Cannot open file: {}" holding the system's error text (or, for a named pipe, device
  // or socket, "it is a named pipe (FIFO), not a regular file" and the like), or Audio "Cannot
  // decode audio: {}" holding the decoder's text. A file on a share that stopped answering can
  // block it (and reads, and the close): the player and undecodable_reason() open songs on a
  // thread of their own, awaited for a bounded time.
  static Result<std::unique_ptr<TrackDecoder>> open(const std::string& path);

  ~TrackDecoder();
  TrackDecoder(const TrackDecoder&) = delete;
  TrackDecoder& operator=(const TrackDecoder&) = delete;

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  // The track's length in frames at sample_rate(), as the file states it (0 when unknown).
  std::int64_t frames() const { return frames_; }

  // Moves to frame `frame` (clamped to the track), so that the next read() starts there. False
  // when the file cannot seek; the position is then unchanged.
  bool seek(std::int64_t frame);

  // Decodes up to `frames` frames into `out` as interleaved floats in [-1, 1] and returns how
  // many it decoded; 0 means the track is over (a decoding error part-way also ends it).
  std::size_t read(float* out, std::size_t frames);

 private:
  TrackDecoder() = default;

  // Declared in this order so that the decoder goes before the file and the file before the
  // buffer it reads through.
  std::unique_ptr<char[]> buffer_;
  std::FILE* file_ = nullptr;
  sf_private_tag* sndfile_ = nullptr;
  int sample_rate_ = 0;
  int channels_ = 0;
  std::int64_t frames_ = 0;
};

// How the player and the show say that a song's file did not answer in time (a file on a share
// that stopped answering): "Cannot load {title}: the file does not answer".
inline constexpr const char* kFileDoesNotAnswer = "the file does not answer";

// What one look at a song's file tells: why it would not play on stage (nothing when its start
// decodes), and its length as the file states it (0 when unknown or when it does not decode).
struct SongProbe {
  std::optional<std::string> problem;
  std::int64_t length_ms = 0;
};

// Opens the song at `path` once, decodes a few KB (not the song) and measures it, on a thread of
// its own: a file that does not answer within a second answers kFileDoesNotAnswer.
SongProbe probe_song(const std::string& path);

// probe_song's problem alone.
std::optional<std::string> undecodable_reason(const std::string& path);

}  // namespace velmora::audio
