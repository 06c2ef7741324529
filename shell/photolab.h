// Finding DxO PhotoLab in the programs folder: the folder "DxO" is listed,
// and in each entry whose name holds "dxo" and "photolab" (in any case) the
// first .exe whose name holds both is a candidate; the candidate with the
// greatest path wins. Searched anew on every call; nothing is cached.
#pragma once

#include <filesystem>
#include <optional>

namespace trovana {

// The folder named by the ProgramFiles environment variable; nothing when it
// is unset, empty or not valid UTF-8 (there is no programs folder on Linux).
std::optional<std::filesystem::path> programs_folder();

// The PhotoLab program under `programs`, or nothing when none is found or
// the folders cannot be listed.
std::optional<std::filesystem::path> find_photolab_in(const std::filesystem::path& programs);

}  // namespace trovana
