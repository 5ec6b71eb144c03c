# Programs (PE, ELF, raw code), the signature matcher and the truth score; the sigscan front end.
target_sources(flair PRIVATE
  lib/mappedfile.cpp
  lib/program.cpp
  lib/sigmatch.cpp
  lib/sigscan.cpp
)
flair_tool(sigscan sigscan/main.cpp)
