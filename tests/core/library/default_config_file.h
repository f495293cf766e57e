// The exact bytes of a newly created config.catalog.json.
#pragma once

inline constexpr const char* kDefaultFileBytes =
    "{\n"
    "  \"audio_dirs\": [\n"
    "    \"~/Desktop/Song Book\"\n"
    "  ],\n"
    "  \"catalog_file\": \"catalogs/Song Book.xlsx\",\n"
    "  \"show_file\": \"setlists/Live Show.xlsx\",\n"
    "  \"id_prefix\": \"T\",\n"
    "  \"id_digits\": 3,\n"
    "  \"dedupe_by_title\": true\n"
    "}";
