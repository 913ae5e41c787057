# The update key built into the program, and the installed form that the updater replaces.

# Base64 of the raw Ed25519 public key that update archives must be signed with (empty: none, so
# every update is refused). corvandel-update-sign --public-key prints it from the private key.
set(CORVANDEL_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing public key (Base64)")
target_compile_definitions(corvandel_app PRIVATE CORVANDEL_UPDATE_PUBLIC_KEY="${CORVANDEL_UPDATE_PUBLIC_KEY}")
include(${CMAKE_CURRENT_LIST_DIR}/UpdateKey.cmake)
corvandel_check_update_key("${CORVANDEL_UPDATE_PUBLIC_KEY}" "${CMAKE_BUILD_TYPE}")

# `cmake --install build --prefix DIR` makes DIR one self-contained Corvandel folder: the program
# (installed by src/app), the local service and the desktop entry, plus the marker that lets the
# updater replace the folder as a whole. Give it a folder of its own (e.g. ~/Corvandel), never a
# shared prefix. The marker lists every file installed there with its size (FolderMarker.cmake).
install(TARGETS corvandel-service RUNTIME DESTINATION bin)
# The desktop entry names the program by its installed path, which is known only at install time
# (--prefix): its Exec line is filled in then. The shared entry in packaging/ is used when present.
set(desktop_entry "${PROJECT_SOURCE_DIR}/packaging/corvandel.desktop")
if(EXISTS "${desktop_entry}")
  file(READ "${desktop_entry}" desktop_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${desktop_entry}")
else()
  set(desktop_text "[Desktop Entry]\nType=Application\nName=Corvandel\nExec=corvandel %u\nIcon=media-record\nTerminal=false\nCategories=AudioVideo;Video;Recorder;\nMimeType=x-scheme-handler/corvandel;\n")
endif()
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=\"@folder@/bin/corvandel\" %u" desktop_text "${desktop_text}")
file(WRITE "${PROJECT_BINARY_DIR}/corvandel.desktop.in" "${desktop_text}")
install(CODE "
  set(folder \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/corvandel.desktop.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/corvandel.desktop\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/share/applications/corvandel.desktop\")
")
# Last of all (install rules run in the order they are declared, this file being included after
# every subdirectory): the marker lists what the rules before it installed.
install(CODE "
  include(\"${CMAKE_CURRENT_LIST_DIR}/FolderMarker.cmake\")
  corvandel_write_folder_marker(\"\$ENV{DESTDIR}\" \"\${CMAKE_INSTALL_PREFIX}\" \"\${CMAKE_INSTALL_MANIFEST_FILES}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/.corvandel-folder\")
")
