# .pat, .sig and .exc files, CRC16, the signature tree; the sigmake and sigdump front ends.
target_sources(flair PRIVATE
  lib/crc16.cpp
  lib/exc.cpp
  lib/files.cpp
  lib/pat.cpp
  lib/sig.cpp
  lib/sigbuild.cpp
  lib/sigmake.cpp
  lib/sigtext.cpp
  lib/varint.cpp
)
flair_tool(sigmake sigmake/main.cpp)
flair_tool(sigdump sigdump/main.cpp)
