// The platform's error codes that the volume, reparse-point and service code tells apart, as its
// providers answer them (0 is success). This machine's providers turn errno values into these.
#pragma once

#include <cstdint>

namespace win_errors {

enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NO_MORE_FILES = 18,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_NOT_READY = 21,
  ERROR_GEN_FAILURE = 31,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_DIRECTORY = 267,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_DELETE_PENDING = 303,
  ERROR_SHORT_NAMES_NOT_ENABLED_ON_VOLUME = 305,
  ERROR_NO_TOKEN = 1008,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_INVALID_DOMAINNAME = 1212,
  ERROR_USER_MAPPED_FILE = 1224,
  ERROR_NONE_MAPPED = 1332,
  ERROR_NO_SUCH_DOMAIN = 1355,
  ERROR_TIMEOUT = 1460,
  RPC_S_SERVER_UNAVAILABLE = 1722,
  ERROR_NOT_A_REPARSE_POINT = 4390,
  ERROR_CSV_VOLUME_NOT_LOCAL = 5951,
};

// The code of an errno value: the shared table's, ENOMEDIUM as ERROR_NOT_READY (an empty drive),
// and ERROR_GEN_FAILURE for anything the table does not know.
uint32_t from_errno(int err);

}  // namespace win_errors
