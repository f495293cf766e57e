#!/usr/bin/env bash
# Brings the WebView2 SDK, which velmora.exe is built against, from NuGet with the dotnet CLI into
# a cache outside the work tree, and prints the package folder (with build/native/include/
# WebView2.h and build/native/x64/WebView2Loader.dll) on its last line of standard output.
#
#   scripts/webview2-sdk.sh
#
# The version is pinned in packaging/windows/webview2-sdk.csproj and its package's SHA-512 here: a
# package that differs from the one this build was checked with is refused. A restore goes into a
# staging folder that becomes the cache entry only when it is complete and checked, so a second
# run (or a colleague's build at the same moment) finds it whole or not at all.
#
#   VELMORA_WEBVIEW2_CACHE  cache folder (default ~/.cache/velmora/webview2-sdk)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

say() { echo "webview2-sdk: $*" >&2; }
die() { say "$*"; exit 1; }

version=1.0.4314.35
# The nupkg's SHA-512, as NuGet writes it into the package's .sha512 file.
sha512=cOaiVqP3BmQHMnxGpZzANM22tUXgycrisyJHjIGNzIaMsm8iXj7Kx+ceYg+RbYwJtzT009qfcFTocvVLY+ekMw==
project=$root/packaging/windows/webview2-sdk.csproj
grep -q "Include=\"Microsoft.Web.WebView2\" Version=\"$version\"" "$project" ||
  die "$project does not pin Microsoft.Web.WebView2 $version"

cache=${VELMORA_WEBVIEW2_CACHE:-$HOME/.cache/velmora/webview2-sdk}
entry=$cache/$version
package=$entry/microsoft.web.webview2/$version

# Whether the restored package is the pinned one and has what the build uses.
checked() {
  local dir=$1 nupkg=$1/microsoft.web.webview2.$version.nupkg
  [ -f "$nupkg" ] && [ -f "$dir/build/native/include/WebView2.h" ] &&
    [ -f "$dir/build/native/include/WebView2EnvironmentOptions.h" ] &&
    [ -f "$dir/build/native/x64/WebView2Loader.dll" ] || return 1
  [ "$(tr -d '\r\n' <"$nupkg.sha512")" = "$sha512" ] || return 1
  [ "$(sha512sum "$nupkg" | cut -d' ' -f1 | xxd -r -p | base64 -w0)" = "$sha512" ]
}

if ! checked "$package"; then
  command -v dotnet >/dev/null || die "the dotnet CLI is not installed; it restores the WebView2 SDK from NuGet"
  mkdir -p "$cache"
  staging=$(mktemp -d "$cache/.staging.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp "$project" "$staging/"
  say "restoring Microsoft.Web.WebView2 $version from NuGet"
  if ! answer=$(cd "$staging" && DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore webview2-sdk.csproj --packages "$staging/packages" 2>&1); then
    printf '%s\n' "$answer" >&2
    die "dotnet restore of Microsoft.Web.WebView2 $version failed (its answer is above)"
  fi
  staged=$staging/packages/microsoft.web.webview2/$version
  checked "$staged" || die "the restored Microsoft.Web.WebView2 $version is not the package pinned here (SHA-512 $sha512)"
  mkdir -p "$staging/entry/microsoft.web.webview2"
  mv "$staged" "$staging/entry/microsoft.web.webview2/$version"
  # Whoever finishes first keeps the entry; a later one throws its copy away.
  mv -T "$staging/entry" "$entry" 2>/dev/null || rm -rf "$staging/entry"
  checked "$package" || die "the cached WebView2 SDK in $entry is incomplete; remove it and run again"
fi
echo "$package"
