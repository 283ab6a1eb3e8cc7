# Writes the manual page that the built vesk prints (vesk __manual).
# Called with -DVESK=<vesk executable> -DOUT=<file to write>.
execute_process(COMMAND "${VESK}" __manual OUTPUT_FILE "${OUT}.new" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.new")
  message(FATAL_ERROR "${VESK} __manual failed: ${status}")
endif()
file(RENAME "${OUT}.new" "${OUT}")
