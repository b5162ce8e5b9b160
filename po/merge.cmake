# Merges the template into every translation there is (update-po).
foreach(lang IN LISTS LINGUAS)
  if(EXISTS "${PO_DIR}/${lang}.po")
    execute_process(COMMAND "${MSGMERGE}" --quiet --update --backup=none --no-wrap --sort-by-file
                    "${PO_DIR}/${lang}.po" "${PO_DIR}/quilldial.pot" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "msgmerge failed for ${lang}.po")
    endif()
  endif()
endforeach()
