# Archives, COFF and ELF objects with each machine's relocation rules, and the pattern builder;
# the pcf front end.
target_sources(flair PRIVATE
  lib/archive.cpp
  lib/armrules.cpp
  lib/coff.cpp
  lib/elf.cpp
  lib/elfmodules.cpp
  lib/elfrules_arm.cpp
  lib/elfrules_mips.cpp
  lib/elfrules_ppc.cpp
  lib/elfrules_x86.cpp
  lib/patternbuilder.cpp
  lib/pcfcommand.cpp
)
flair_tool(pcf pcf/main.cpp)
