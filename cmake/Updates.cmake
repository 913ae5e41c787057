# The update key built into the program, and the installed form that the updater replaces.

# Base64 of the raw Ed25519 public key that update archives must be signed with (empty: none, so
# every update is refused). corvandel-update-sign --public-key prints it from the private key.
set(CORVANDEL_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing public key (Base64)")
target_compile_definitions(corvandel_app PRIVATE CORVANDEL_UPDATE_PUBLIC_KEY="${CORVANDEL_UPDATE_PUBLIC_KEY}")

# `cmake --install build --prefix DIR` makes DIR one self-contained Corvandel folder: the program
# (installed by src/app), the local service and the desktop entry, plus the marker that lets the
# updater replace the folder as a whole. Give it a folder of its own (e.g. ~/Corvandel), never a
# shared prefix. Whatever else is installed at the folder's top level must be listed in the marker.
install(TARGETS corvandel-service RUNTIME DESTINATION bin)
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
