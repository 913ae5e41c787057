# `cmake --install build --prefix DIR` makes DIR one self-contained Corvandel folder: the program,
# the local service and the desktop entry, plus the marker that lets the updater replace the
# folder as a whole. Give it a folder of its own (e.g. ~/Corvandel), never a shared prefix.
install(TARGETS corvandel corvandel-service RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/corvandel-folder DESTINATION . RENAME .corvandel-folder)
# The entry names the program by its installed path, so it is written at install time.
install(CODE [[
  set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(WRITE "${folder}/share/applications/corvandel.desktop"
"[Desktop Entry]
Type=Application
Name=Corvandel
Comment=Record the screen and share it while it records
Exec=\"${CMAKE_INSTALL_PREFIX}/bin/corvandel\" %u
Icon=media-record
Terminal=false
Categories=AudioVideo;Recorder;
MimeType=x-scheme-handler/corvandel;
")
]])
