# The committed copies of the phone's ids agree with usb/phone_id.h: the udev
# rule is the one the build makes, and the docs and the default scenario give
# the same ids. Run as
#   cmake -DSOURCE_DIR=... -DBUILT_RULE=... -DRULE=... -DVENDOR_ID=0x0681 -DPRODUCT_ID=0x0022
#         -DVENDOR_HEX=0681 -DPRODUCT_HEX=0022 -P phone_id_copies.cmake
set(failed FALSE)

file(READ "${SOURCE_DIR}/data/70-quilldial.rules" committed)
file(READ "${BUILT_RULE}" built)
if(NOT committed STREQUAL built)
  message(SEND_ERROR "data/70-quilldial.rules differs from the rule the build makes from usb/phone_id.h; "
                     "copy ${BUILT_RULE} over it")
  set(failed TRUE)
endif()

# file, then the texts it must hold
set(copies
  "README.md" "vendor ${VENDOR_ID}, product ${PRODUCT_ID}" "found phone ${VENDOR_HEX}:${PRODUCT_HEX}"
  "docs/install.md" "vendor ${VENDOR_ID}, product ${PRODUCT_ID}" "${RULE}"
  "docs/scenario-format.md" "| vendor, product | ${VENDOR_ID}, ${PRODUCT_ID} |"
                            "\"vendor\": \"${VENDOR_ID}\"" "\"product\": \"${PRODUCT_ID}\""
  "docs/usb-status.md" "device-matched ${VENDOR_HEX}:${PRODUCT_HEX}"
  "scenarios/default-phone.json" "\"vendor\": \"${VENDOR_ID}\"" "\"product\": \"${PRODUCT_ID}\"")
foreach(item IN LISTS copies)
  if(EXISTS "${SOURCE_DIR}/${item}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${item}")
    set(file "${item}")
    file(READ "${SOURCE_DIR}/${file}" text)
    continue()
  endif()
  string(FIND "${text}" "${item}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${file} does not say ${item} (usb/phone_id.h gives the ids)")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "a copy of the phone's ids differs from usb/phone_id.h")
endif()
