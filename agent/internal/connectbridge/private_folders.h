#pragma once
// Folders of the user's home that only the user may pick for downloads. Hidden folders hold what
// runs at login (~/.config/autostart), who may log in (~/.ssh) and the shell's start-up files; a
// page that could aim downloads there could run code as the user. Pages may therefore not choose
// a hidden folder or the home folder itself as the download folder, and no download creates a
// hidden entry directly in the home folder, whoever chose the folder.

#include <optional>
#include <string>
#include <string_view>

namespace connectbridge {

// Why a page may not make `folder` (an absolute path) the download folder: it is the home folder
// itself, or it lies inside a hidden folder (an element starting with "."), judged on the path as
// written, with ".." resolved lexically, and on the path with its symbolic links followed. Nothing
// when the folder is fine. `home` is the user's home folder.
std::optional<std::string> pageDownloadFolderRefusal(std::string_view folder, std::string_view home);

// Whether writing `destination` into the chosen folder `folder` would create an entry whose name
// starts with "." directly in the home folder (the folder is the home folder, following symbolic
// links, and the first element of the destination below it is hidden).
bool createsHiddenEntryInHome(std::string_view folder, std::string_view destination, std::string_view home);

}  // namespace connectbridge
