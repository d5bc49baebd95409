# Copies the public headers into OUTPUT/kestrovane/ in the form they are installed in
# (cmake -DSOURCE_DIR=... -DOUTPUT=... -DHEADERS=a.h|b.h -DSTAMP=... -P stage-headers.cmake).
# Inside the library a header includes another as "Core/X/Y.h"; installed, it includes <kestrovane/Core/X/Y.h>,
# so the copies resolve from the prefix's include folder alone. A public header that includes one that is not
# public would not compile once installed: that stops the build here.
cmake_minimum_required(VERSION 3.22)
string(REPLACE "|" ";" headers "${HEADERS}")
set(include_line "#[ \t]*include[ \t]*\"([^\"]+)\"")
file(REMOVE_RECURSE ${OUTPUT}/kestrovane)
foreach(header ${headers})
  file(READ ${SOURCE_DIR}/${header} text)
  string(REGEX MATCHALL "${include_line}" includes "${text}")
  foreach(line ${includes})
    string(REGEX REPLACE "${include_line}" "\\1" included "${line}")
    if(NOT included IN_LIST headers)
      message(FATAL_ERROR "${header} is a public header but includes ${included}, which is not one")
    endif()
  endforeach()
  string(REGEX REPLACE "${include_line}" "#include <kestrovane/\\1>" text "${text}")
  file(WRITE ${OUTPUT}/kestrovane/${header} "${text}")
endforeach()
file(TOUCH ${STAMP})
