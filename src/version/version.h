#pragma once
// This build's identity: its version, source revision and build time.
//
// The values live in version.cpp, a library of its own, so that a program can link its
// own copy of that file built with AGENT_VERSION_OVERRIDE="x.y.z" in place of the
// library's: that is how the update tests make a "newer build" of the agent. Code that
// shows or compares the version asks here, never the generated header.
namespace buildinfo {

// Dotted build number, e.g. "1.5.1"; development builds are "0.0.0.0".
const char* version();
// The version text shown, logged and sent to the broker: "v" + version().
const char* versionText();
const char* gitHash();
// "2026-07-12_08:34:32".
const char* buildTime();

}  // namespace buildinfo
