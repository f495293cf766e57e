// Links every library the Windows build of Velmora uses and makes each do one real thing, so a
// cross-built prefix from scripts/windows-deps.sh is known to work before the program itself is
// ported: libsndfile reads a WAV and an MP3 (via mpg123), SDL converts audio, libxlsxwriter writes
// a workbook, libzip opens it again, expat parses a part of it and RtMidi lists the MIDI ports.
//
// It also finds out which of them take UTF-8 file names on Windows: a show's songs and Song Books
// are named by musicians, in any script. Those findings are printed as "utf8" lines and do not
// fail the run; everything else must work.
//
// Usage: deps_smoke TONE.wav TONE.mp3   (ASCII names, in the working folder)
// sdl2.pc defines SDL_MAIN_HANDLED, so SDL.h leaves main() alone, as in Velmora.
#include <RtMidi.h>
#include <SDL.h>
#include <expat.h>
#include <sndfile.h>
#include <windows.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what, const std::string& detail = {}) {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++failures;
}

void note(const char* what, bool works, const std::string& detail = {}) {
  std::printf("utf8 %s: %s%s%s\n", what, works ? "works" : "does not work", detail.empty() ? "" : ", ", detail.c_str());
}

// A name with CJK and Latin-1 letters, as UTF-8 for the libraries and as UTF-16 for Windows.
const char* const kSongUtf8 = "\xE5\xA4\x9C\xE6\x9B\xB2 Zo\xC3\xAB";  // 夜曲 Zoë
const wchar_t* const kSongWide = L"\u591C\u66F2 Zo\u00EB";

std::string utf8_name(const char* extension) { return std::string(kSongUtf8) + extension; }
std::wstring wide_name(const wchar_t* extension) { return std::wstring(kSongWide) + extension; }

bool wide_file_exists(const std::wstring& name) { return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES; }

sf_count_t frames_in(SNDFILE* file) {
  std::vector<float> buffer(4096);
  sf_count_t total = 0;
  for (sf_count_t got; (got = sf_readf_float(file, buffer.data(), 2048 / 2)) > 0;) total += got;
  return total;
}

void audio_files(const char* wav, const char* mp3) {
  SF_INFO info{};
  SNDFILE* file = sf_open(wav, SFM_READ, &info);
  check(file != nullptr, "sf_open WAV", file ? std::to_string(info.samplerate) + " Hz" : sf_strerror(nullptr));
  if (file) {
    check(frames_in(file) == info.frames && info.frames > 0, "read WAV", std::to_string(info.frames) + " frames");
    sf_close(file);
  }

  info = {};
  file = sf_open(mp3, SFM_READ, &info);
  check(file != nullptr && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG, "sf_open MP3 (mpg123)",
        file ? std::to_string(info.samplerate) + " Hz" : sf_strerror(nullptr));
  if (file) {
    check(frames_in(file) > 0, "decode MP3");
    sf_close(file);
  }

  // Writing MP3 goes through lame.
  info = {};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  file = sf_open("encoded.mp3", SFM_WRITE, &info);
  check(file != nullptr, "sf_open MP3 for writing (lame)", file ? "" : sf_strerror(nullptr));
  if (file) {
    std::vector<float> tone(44100);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * static_cast<float>((i / 50) % 2);
    check(sf_writef_float(file, tone.data(), static_cast<sf_count_t>(tone.size())) == 44100, "encode MP3");
    sf_close(file);
  }

  // The same WAV under a non-ASCII name.
  const std::wstring wide_wav = wide_name(L".wav");
  const int wav_len = MultiByteToWideChar(CP_ACP, 0, wav, -1, nullptr, 0);
  std::wstring wav_w(static_cast<size_t>(wav_len), L'\0');
  MultiByteToWideChar(CP_ACP, 0, wav, -1, wav_w.data(), wav_len);
  check(CopyFileW(wav_w.c_str(), wide_wav.c_str(), FALSE) != 0, "copy WAV to a non-ASCII name");
  info = {};
  file = sf_open(utf8_name(".wav").c_str(), SFM_READ, &info);
  note("libsndfile sf_open", file != nullptr);
  if (file) sf_close(file);
  info = {};
  file = sf_wchar_open(wide_wav.c_str(), SFM_READ, &info);
  check(file != nullptr, "sf_wchar_open with a non-ASCII name");
  if (file) sf_close(file);
}

void audio_stream() {
  SDL_SetMainReady();
  std::string drivers;
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) drivers += std::string(i ? " " : "") + SDL_GetAudioDriver(i);
  check(SDL_GetNumAudioDrivers() > 0, "SDL audio drivers", drivers);

  SDL_AudioStream* stream = SDL_NewAudioStream(AUDIO_S16SYS, 2, 44100, AUDIO_F32SYS, 2, 48000);
  check(stream != nullptr, "SDL_NewAudioStream", stream ? "" : SDL_GetError());
  if (!stream) return;
  std::vector<Sint16> in(2 * 4410, 1000);
  SDL_AudioStreamPut(stream, in.data(), static_cast<int>(in.size() * sizeof(Sint16)));
  SDL_AudioStreamFlush(stream);
  std::vector<float> out(2 * 8000);
  const int got = SDL_AudioStreamGet(stream, out.data(), static_cast<int>(out.size() * sizeof(float)));
  check(got > 0 && out[100] > 0.02f && out[100] < 0.04f, "convert 44.1 kHz S16 to 48 kHz float",
        std::to_string(got / 8) + " frames");
  SDL_FreeAudioStream(stream);

  // No sound card is needed to open a device on the dummy driver.
  if (SDL_AudioInit("dummy") == 0) {
    SDL_AudioSpec want{}, have{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 512;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    check(device != 0, "SDL_OpenAudioDevice (dummy driver)", device ? "" : SDL_GetError());
    if (device) SDL_CloseAudioDevice(device);
    SDL_AudioQuit();
  } else {
    check(false, "SDL_AudioInit dummy", SDL_GetError());
  }
}

bool write_workbook(const char* name) {
  lxw_workbook* workbook = workbook_new(name);
  if (!workbook) return false;
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Song Book");
  worksheet_write_string(sheet, 0, 0, "Title", nullptr);
  worksheet_write_string(sheet, 1, 0, kSongUtf8, nullptr);
  worksheet_write_number(sheet, 1, 1, 92, nullptr);
  return workbook_close(workbook) == LXW_NO_ERROR;
}

struct XmlCount {
  int elements = 0;
  bool saw_sheet = false;
};

std::string read_entry(zip_t* archive, const char* entry) {
  std::string text;
  zip_file_t* file = zip_fopen(archive, entry, 0);
  if (!file) return text;
  char buffer[4096];
  for (zip_int64_t got; (got = zip_fread(file, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  zip_fclose(file);
  return text;
}

void workbook_files() {
  check(write_workbook("songbook.xlsx"), "libxlsxwriter writes songbook.xlsx");

  // The same under a non-ASCII name, as the libraries get it from Velmora: UTF-8.
  const std::wstring wide_xlsx = wide_name(L".xlsx");
  DeleteFileW(wide_xlsx.c_str());
  const bool closed = write_workbook(utf8_name(".xlsx").c_str());
  note("libxlsxwriter workbook_new", closed && wide_file_exists(wide_xlsx),
       closed ? (wide_file_exists(wide_xlsx) ? "" : "written under another name") : "workbook_close failed");
  if (!wide_file_exists(wide_xlsx))
    check(CopyFileW(L"songbook.xlsx", wide_xlsx.c_str(), FALSE) != 0, "copy workbook to a non-ASCII name");

  int error = 0;
  zip_t* archive = zip_open(utf8_name(".xlsx").c_str(), ZIP_RDONLY, &error);
  note("libzip zip_open", archive != nullptr);
  if (!archive) archive = zip_open("songbook.xlsx", ZIP_RDONLY, &error);
  check(archive != nullptr, "zip_open", archive ? std::to_string(zip_get_num_entries(archive, 0)) + " entries" : "");
  if (!archive) return;
  const std::string workbook_xml = read_entry(archive, "xl/workbook.xml");
  const std::string shared_strings = read_entry(archive, "xl/sharedStrings.xml");
  zip_close(archive);
  check(!workbook_xml.empty(), "read xl/workbook.xml");
  check(shared_strings.find(kSongUtf8) != std::string::npos, "non-ASCII cell text stored as UTF-8");

  XML_Parser parser = XML_ParserCreate(nullptr);
  XmlCount count;
  XML_SetUserData(parser, &count);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* counted = static_cast<XmlCount*>(data);
    ++counted->elements;
    if (std::strcmp(name, "sheet") == 0)
      for (int i = 0; attributes[i]; i += 2)
        if (std::strcmp(attributes[i], "name") == 0 && std::strcmp(attributes[i + 1], "Song Book") == 0)
          counted->saw_sheet = true;
  });
  const bool parsed = XML_Parse(parser, workbook_xml.data(), static_cast<int>(workbook_xml.size()), 1) == XML_STATUS_OK;
  check(parsed && count.saw_sheet, "expat parses xl/workbook.xml",
        std::to_string(count.elements) + " elements, " + XML_ExpatVersion());
  XML_ParserFree(parser);
}

void midi_ports() {
  try {
    RtMidiIn in(RtMidi::WINDOWS_MM);
    RtMidiOut out(RtMidi::WINDOWS_MM);
    std::string names;
    for (unsigned i = 0; i < in.getPortCount(); ++i) names += (i ? ", " : "") + in.getPortName(i);
    check(true, "RtMidi (WinMM)",
          std::to_string(in.getPortCount()) + " inputs [" + names + "], " + std::to_string(out.getPortCount()) +
              " outputs, RtMidi " + RtMidi::getVersion());
  } catch (const std::exception& error) {
    check(false, "RtMidi", error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: deps_smoke TONE.wav TONE.mp3\n");
    return 2;
  }
  std::printf("ANSI code page %u; %s; libzip %s\n", GetACP(), sf_version_string(), zip_libzip_version());
  audio_files(argv[1], argv[2]);
  audio_stream();
  workbook_files();
  midi_ports();
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
