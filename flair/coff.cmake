# Archives, COFF objects and the pattern builder; the pcf front end.
target_sources(flair PRIVATE
  lib/archive.cpp
  lib/armrules.cpp
  lib/coff.cpp
  lib/patternbuilder.cpp
  lib/pcfcommand.cpp
)
flair_tool(pcf pcf/main.cpp)
