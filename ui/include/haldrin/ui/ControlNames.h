#pragma once

// The object name of each window and control, by its role. The windows name their controls
// from here and the tests and the benchmark find them from here, so a rename is one edit and a
// misspelt name does not compile.

namespace haldrin::ui::names {

// The main window and its controls.
inline constexpr char mainWindow[] = "MainWindow";
inline constexpr char instructionLabel[] = "instructionLabel";
inline constexpr char destinationBox[] = "destinationBox";
inline constexpr char browseButton[] = "browseButton";
inline constexpr char logBox[] = "logBox";
inline constexpr char runButton[] = "runButton";
inline constexpr char exitButton[] = "exitButton";

// The folder dialog and its controls.
inline constexpr char folderDialog[] = "FolderDialog";
inline constexpr char driveList[] = "driveList";
inline constexpr char folderList[] = "folderList";
inline constexpr char chosenPathBox[] = "chosenPathBox";
inline constexpr char okButton[] = "okButton";
inline constexpr char cancelButton[] = "cancelButton";

}  // namespace haldrin::ui::names
