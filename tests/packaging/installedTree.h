// What an installed tree must hold, checked the same way for `cmake --install`
// and for the Debian package: every program and manual page in its place, the
// pages as the source has them, and a program that plays from there.
#pragma once

#include "launch.h"

#include <filesystem>
#include <string>
#include <vector>

namespace packaging {

/// The programs that are installed: the five and the converter.
extern const std::vector<std::string> programs;

/// The manual pages of the source's man/ folder, as "name.section".
std::vector<std::string> sourcePages();

using testing_support::findTool;

/// Checks (with gtest's EXPECT) that `prefix` holds bin/ with every program,
/// share/man/manN/ with every page, compressed, and the packages' doc folders
/// with the examples (the tune with the tools, the programs in C with the
/// development files), each the same as its source.
void expectProgramsAndPages(const std::filesystem::path& prefix);

/// The calls that the device library's header declares, in its order.
std::vector<std::string> libraryCalls();

/// Checks that `prefix` holds the device library for other programs: the
/// headers as the source has them, libmpu401.so (a link to the library's
/// SONAME) exporting exactly the calls that the header declares,
/// libmpu401.a, CMake's package, pkg-config's file naming `installedPrefix`
/// (where the tree is installed for use), and a manual page of section 3 that
/// man finds for every call.
void expectLibrary(const std::filesystem::path& prefix, const std::string& installedPrefix);

/// Checks that the torvane under `prefix` plays the example tune on the virtual
/// clock exactly as the build's own torvane does.
void expectTorvanePlaysLikeTheBuild(const std::filesystem::path& prefix);

/// Every file under `root`, relative to it.
std::vector<std::string> filesUnder(const std::filesystem::path& root);

} // namespace packaging
