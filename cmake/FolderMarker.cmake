# Writes the marker ".corvandel-folder" of the self-contained folder PREFIX (below DESTDIR, which
# may be empty) at install time, once every file is in place. It lists what this install wrote
# there, FILES being the install manifest (absolute paths without DESTDIR), so that the updater can
# tell the program's files from the person's own: the line "corvandel-folder 2", the top-level
# names (all that older copies read), then "file SIZE PATH" for each file and "link PATH" for each
# symbolic link, PATH relative to PREFIX.
function(corvandel_write_folder_marker destdir prefix files)
  set(names "")
  set(records "")
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH path "${prefix}" "${file}")
    # Installed elsewhere (an absolute destination), or the marker itself.
    if(path STREQUAL "" OR path MATCHES "^\\.\\./" OR IS_ABSOLUTE "${path}" OR path STREQUAL ".corvandel-folder")
      continue()
    endif()
    set(installed "${destdir}${file}")
    if(IS_SYMLINK "${installed}")
      list(APPEND records "link ${path}")
    elseif(EXISTS "${installed}")
      file(SIZE "${installed}" size)
      list(APPEND records "file ${size} ${path}")
    else()
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" name "${path}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(JOIN names "\n" names)
  list(JOIN records "\n" records)
  message(STATUS "Installing: ${destdir}${prefix}/.corvandel-folder")
  file(WRITE "${destdir}${prefix}/.corvandel-folder" "corvandel-folder 2\n${names}\n${records}\n")
endfunction()
