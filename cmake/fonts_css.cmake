# Writes OUT: the @font-face rules of the fontsource style sheets IN (a
# list) for the subsets SUBSETS (a list), each pointing at
# /static/fonts/<file>.woff2 and offering woff2 only.
set(out "/* The console's two font families, served by the app itself. */\n")
foreach(css ${IN})
  file(READ ${css} text)
  # CMake lists split on ";": the rules' own semicolons travel as a
  # placeholder until the block is written.
  string(REPLACE ";" "@SEMI@" text "${text}")
  string(REGEX MATCHALL "/\\* [a-z0-9-]+ \\*/[ \t\r\n]*@font-face {[^}]*}" blocks "${text}")
  foreach(block ${blocks})
    string(REGEX MATCH "/\\* ([a-z0-9-]+) \\*/" _ "${block}")
    set(name ${CMAKE_MATCH_1})
    set(keep FALSE)
    foreach(subset ${SUBSETS})
      if(name MATCHES "-${subset}-[0-9]+-normal$")
        set(keep TRUE)
      endif()
    endforeach()
    if(NOT keep)
      continue()
    endif()
    string(REGEX REPLACE "src: .*@SEMI@[ \t\r\n]*unicode-range" "src: url(/static/fonts/${name}.woff2) format('woff2')@SEMI@\n  unicode-range" block "${block}")
    string(REPLACE "@SEMI@" ";" block "${block}")
    string(APPEND out "${block}\n")
  endforeach()
endforeach()
file(WRITE ${OUT} "${out}")
