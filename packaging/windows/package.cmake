# Stages Velmora's Windows programs with their licences and writes the installer and the portable
# .zip, each whole (a temporary file renamed into place), so that a stopped build leaves none
# half-written. Run by the build (packaging/windows/CMakeLists.txt):
#   cmake -DVERSION=0.1.0 -DBIN_DIR=... -DSTAGE=... -DDEPS=... -DWEBVIEW2_SDK=...
#         -DSOURCE_DIR=packaging/windows -DICON=velmora.ico -DMAKENSIS=makensis
#         -DINSTALLER=Velmora-Setup-0.1.0.exe [-DZIP=Velmora-0.1.0-windows-x64.zip] [-DNO_COMPRESS=TRUE]
#         -P package.cmake
cmake_minimum_required(VERSION 3.25)

# One line of the licence listing: the folder, padded to a column, and what is in it.
function(list_licence name text)
  string(LENGTH "${name}/" length)
  math(EXPR pad "18 - ${length}")
  string(REPEAT " " ${pad} spaces)
  string(APPEND listing "  ${name}/${spaces}${text}\n")
  set(listing "${listing}" PARENT_SCOPE)
endfunction()

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "package: ${text}")
endfunction()

# The programs. velmora.exe is the window; WebView2Loader.dll, from the WebView2 SDK, finds the
# WebView2 Runtime for it.
set(programs velmora.exe velmora-cli.exe WebView2Loader.dll)
foreach(program IN LISTS programs)
  if(NOT EXISTS ${BIN_DIR}/${program})
    fail("${program} is not in ${BIN_DIR}: the Windows build puts velmora.exe, velmora-cli.exe and "
         "WebView2Loader.dll there, and the installer and the .zip ship all three")
  endif()
endforeach()
# WebView2Loader.dll ships under the SDK's licence, with its notices of third-party code.
foreach(file LICENSE.txt NOTICE.txt)
  if(NOT EXISTS "${WEBVIEW2_SDK}/${file}")
    fail("${file} is not in the WebView2 SDK folder '${WEBVIEW2_SDK}' (scripts/webview2-sdk.sh prints it)")
  endif()
endforeach()
if(NOT EXISTS ${DEPS}/SOURCES)
  fail("${DEPS}/SOURCES not found: DEPS is the prefix scripts/windows-deps.sh printed")
endif()

# What each library linked into the programs is under, in short; its copyright file says it
# fully. A library the build starts to link must be added here, or the package is not made.
set(licence_mpg123 "LGPL-2.1")
set(licence_lame "LGPL-2+")
set(licence_libsndfile "LGPL-2.1+")
set(licence_libsdl2 "zlib")
set(licence_expat "MIT")
set(licence_libzip "BSD-3-clause")
set(licence_libxlsxwriter "BSD-2-clause; its minizip zlib, tmpfileplus MPL-2.0, md5 public domain")
set(licence_rtmidi "MIT-style")
set(licence_libz-mingw-w64 "zlib")
set(licence_nlohmann-json3 "MIT")
set(licence_mingw-w64 "ZPL-2.1, MIT and public domain (the C runtime and winpthreads)")
set(licence_gcc-mingw-w64 "GPL-3+ with the GCC Runtime Library Exception (libstdc++, libgcc)")

set(root ${STAGE}/Velmora-${VERSION})
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${root}/licenses)
file(COPY ${BIN_DIR}/velmora.exe ${BIN_DIR}/velmora-cli.exe ${BIN_DIR}/WebView2Loader.dll DESTINATION ${root})

# The libraries scripts/windows-deps.sh built from Debian's source packages: their
# debian/copyright files are in the prefix, their versions in SOURCES.
set(listing "")
set(lgpl_sources "")
file(STRINGS ${DEPS}/SOURCES deps_sources)
foreach(line IN LISTS deps_sources)
  string(REGEX MATCH "^([^ ]+) (.+)$" _ "${line}")
  set(name ${CMAKE_MATCH_1})
  set(version ${CMAKE_MATCH_2})
  if(NOT DEFINED licence_${name})
    fail("${name} (in ${DEPS}/SOURCES) has no licence summary in package.cmake")
  endif()
  file(COPY ${DEPS}/share/licenses/${name}/copyright DESTINATION ${root}/licenses/${name})
  list_licence(${name} "${version}: ${licence_${name}}")
  if(licence_${name} MATCHES "^LGPL")
    string(APPEND lgpl_sources "  ${name} ${version}\n")
  endif()
endforeach()

# The parts that come as Debian's own mingw-w64 packages: zlib, nlohmann-json, the C runtime and
# GCC's runtime libraries. The copyright file is the binary package's, named by its source.
foreach(package libz-mingw-w64-dev nlohmann-json3-dev mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix)
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" ${package}
                  OUTPUT_VARIABLE answer RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT EXISTS /usr/share/doc/${package}/copyright)
    fail("the Debian package ${package} is not installed (scripts/setup-debian.sh installs it)")
  endif()
  string(REGEX MATCH "^([^ ]+) (.+)$" _ "${answer}")
  set(name ${CMAKE_MATCH_1})
  if(NOT DEFINED licence_${name})
    fail("${name} (source of ${package}) has no licence summary in package.cmake")
  endif()
  file(COPY /usr/share/doc/${package}/copyright DESTINATION ${root}/licenses/${name})
  list_licence(${name} "${CMAKE_MATCH_2}: ${licence_${name}}")
endforeach()

file(COPY ${WEBVIEW2_SDK}/LICENSE.txt ${WEBVIEW2_SDK}/NOTICE.txt DESTINATION ${root}/licenses/webview2-sdk)
get_filename_component(sdk_version ${WEBVIEW2_SDK} NAME)
list_licence(webview2-sdk "Microsoft.Web.WebView2 ${sdk_version}: its licence (BSD-style), for WebView2Loader.dll")
configure_file(${SOURCE_DIR}/licenses-README.txt.in ${root}/licenses/README.txt @ONLY NEWLINE_STYLE CRLF)

# The installer: makensis writes a temporary file that becomes the installer when it is done.
set(nsis_options -V2 -WX -DVERSION=${VERSION} -DSTAGE=${root} -DICON=${ICON} -DOUTFILE=${INSTALLER}.part)
if(NO_COMPRESS)
  list(APPEND nsis_options -DNO_COMPRESS)
endif()
file(REMOVE ${INSTALLER}.part)
execute_process(COMMAND ${MAKENSIS} ${nsis_options} ${SOURCE_DIR}/velmora.nsi RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${INSTALLER}.part)
  fail("makensis failed (its messages are above)")
endif()
file(RENAME ${INSTALLER}.part ${INSTALLER})

# The portable .zip: the same programs and licences, and a README, in a folder Velmora-VERSION.
if(ZIP)
  configure_file(${SOURCE_DIR}/README.txt.in ${root}/README.txt @ONLY NEWLINE_STYLE CRLF)
  file(REMOVE ${ZIP}.part)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP}.part --format=zip Velmora-${VERSION}
                  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${ZIP}.part)
    fail("writing ${ZIP} failed")
  endif()
  file(RENAME ${ZIP}.part ${ZIP})
endif()
