#include "velmora/audio/track_decoder.h"

#include <sndfile.h>

#include <cerrno>
#include <vector>

#include "bounded_work.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace velmora::audio {

namespace {

// libsndfile reads through these, so that every read goes through the stdio buffer of
// kReadBufferBytes instead of one system call per small read. Opening the file ourselves also
// keeps its name away from libsndfile, whose sf_open takes narrow names.
sf_count_t file_length(void* user) { return platform::file_length(static_cast<std::FILE*>(user)); }

sf_count_t file_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  if (!platform::seek_file(file, offset, whence)) return -1;
  return platform::file_position(file);
}

sf_count_t file_read(void* to, sf_count_t bytes, void* user) {
  return static_cast<sf_count_t>(std::fread(to, 1, static_cast<std::size_t>(bytes), static_cast<std::FILE*>(user)));
}

sf_count_t file_write(const void*, sf_count_t, void*) { return 0; }  // opened for reading only

sf_count_t file_tell(void* user) { return platform::file_position(static_cast<std::FILE*>(user)); }

SF_VIRTUAL_IO buffered_file_io{file_length, file_seek, file_read, file_write, file_tell};

}  // namespace

Result<std::unique_ptr<TrackDecoder>> TrackDecoder::open(const std::string& path) {
  std::unique_ptr<TrackDecoder> decoder(new TrackDecoder);
  std::optional<platform::SpecialFile> special;
  decoder->file_ = platform::open_regular_file(platform::path_from_utf8(path), special);
  if (decoder->file_ == nullptr) {
    return AppError::io(fill("Cannot open file: {}", special ? special_file_reason(*special) : os_error_text(errno)));
  }
  decoder->buffer_ = std::make_unique<char[]>(kReadBufferBytes);
  std::setvbuf(decoder->file_, decoder->buffer_.get(), _IOFBF, kReadBufferBytes);

  SF_INFO info{};
  SNDFILE* sndfile = sf_open_virtual(&buffered_file_io, SFM_READ, &info, decoder->file_);
  if (sndfile == nullptr) return AppError::audio(fill("Cannot decode audio: {}", sf_strerror(nullptr)));
  decoder->sndfile_ = sndfile;
  if (info.channels <= 0 || info.samplerate <= 0) {
    return AppError::audio(fill("Cannot decode audio: {}", "no sound in the file"));
  }
  decoder->sample_rate_ = info.samplerate;
  decoder->channels_ = info.channels;
  // libsndfile reports an unknown length as a huge count; treat anything absurd as unknown.
  decoder->frames_ = info.frames > 0 && info.frames < (std::int64_t{1} << 40) ? info.frames : 0;
  return Result<std::unique_ptr<TrackDecoder>>(std::move(decoder));
}

TrackDecoder::~TrackDecoder() {
  if (sndfile_ != nullptr) sf_close(sndfile_);
  if (file_ != nullptr) std::fclose(file_);
}

bool TrackDecoder::seek(std::int64_t frame) {
  if (frame < 0) frame = 0;
  if (frames_ > 0 && frame > frames_) frame = frames_;
  return sf_seek(sndfile_, static_cast<sf_count_t>(frame), SEEK_SET) >= 0;
}

std::size_t TrackDecoder::read(float* out, std::size_t frames) {
  sf_count_t got = sf_readf_float(sndfile_, out, static_cast<sf_count_t>(frames));
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

SongProbe probe_song(const std::string& path) {
  // The probe runs on a thread of its own: a file that does not answer must not hang a folder's
  // loading or a song's selection.
  auto probe = within<SongProbe>(kFilePatience, [path]() -> SongProbe {
    constexpr std::size_t kProbeFrames = 1024;
    auto decoder = TrackDecoder::open(path);
    if (!decoder) return {decoder.error().detail(), 0};
    std::vector<float> frames(kProbeFrames * static_cast<std::size_t>((*decoder)->channels()));
    if ((*decoder)->read(frames.data(), kProbeFrames) == 0)
      return {std::string("no sound could be decoded at its start"), 0};
    return {std::nullopt, (*decoder)->frames() * 1000 / (*decoder)->sample_rate()};
  });
  if (!probe) return {std::string(kFileDoesNotAnswer), 0};
  return *probe;
}

std::optional<std::string> undecodable_reason(const std::string& path) { return probe_song(path).problem; }

}  // namespace velmora::audio
