// The names of the storage protocol's result codes (the one-byte error field of every reply), kept
// with the exception family because server_exception, which the lowest layers raise, describes
// itself by them. storage/msgerr.h declares the codes and gives their texts for users. Constant
// tables; any thread.
#pragma once

#include <cstdint>

// The named codes, as (name, code). storage/msgerr.h declares them: X a name it declares, B one that
// base/exceptions.h declares already, because the lowest layers raise it.
#define QK_MSGERR_CODES(X, B)          \
  X(MSG_ERR_MISC, 0)                   \
  X(MSG_ERR_NONE, 1)                   \
  X(MSG_ERR_UNNECESSARY, 2)            \
  B(MSG_ERR_INVALID_PARAMETERS, 3)     \
  X(MSG_ERR_CMD_FAIL, 4)               \
  X(MSG_ERR_AUTH_FAIL, 5)              \
  X(MSG_ERR_DUPLICATE, 6)              \
  X(MSG_ERR_NOT_USED, 7)               \
  X(MSG_ERR_IO_ERROR, 8)               \
  X(MSG_ERR_SYNC_FAIL, 9)              \
  X(MSG_ERR_RETRY, 10)                 \
  X(MSG_ERR_REDIRECT, 11)              \
  X(MSG_ERR_SPLIT_BLK, 12)             \
  X(MSG_ERR_VERSION, 13)               \
  X(MSG_ERR_HFS_IP, 14)                \
  X(MSG_ERR_HFS_CONNECTION, 15)        \
  X(MSG_ERR_APP_PARAMETERS, 16)        \
  X(MSG_ERR_DISABLED, 17)              \
  X(MSG_ERR_NOT_PRESENT, 18)           \
  X(MSG_ERR_CORRUPT_DATA, 19)          \
  X(MSG_ERR_PRIV_FAIL, 20)             \
  X(MSG_ERR_ACCESSMODE, 21)            \
  X(MSG_ERR_ENTER_INCOMPLETE, 22)      \
  X(MSG_ERR_OFFLINE, 23)               \
  X(MSG_ERR_BADGETCHUNK, 24)           \
  X(MSG_ERR_NOTSTARTED, 25)            \
  X(MSG_ERR_NOPARITY, 26)              \
  X(MSG_ERR_NOOP, 27)                  \
  X(MSG_ERR_NOTAVAILABLE, 28)          \
  X(MSG_ERR_NOTCONTROLLER, 29)         \
  X(MSG_ERR_PRIVATE, 30)               \
  X(MSG_ERR_SPLITNEEDED, 31)           \
  X(MSG_ERR_SPLITFAILED, 32)           \
  X(MSG_ERR_WAIT, 33)                  \
  X(MSG_ERR_TIMEOUT, 34)               \
  X(MSG_ERR_AGAIN, 35)                 \
  X(MSG_ERR_STRIPEFULL, 36)            \
  X(MSG_ERR_STRIPECREATE, 37)          \
  X(MSG_ERR_MISMATCH, 38)              \
  X(MSG_ERR_UNKNOWNNODE, 39)           \
  X(MSG_ERR_UNKNOWNDISK, 40)           \
  X(MSG_ERR_NODESTILLONLINE, 41)       \
  X(MSG_ERR_NODEDECOMMISSIONED, 42)    \
  X(MSG_ERR_DISKSTILLONLINE, 43)       \
  X(MSG_ERR_ALREADYSTARTED, 44)        \
  X(MSG_ERR_ALREADYMIGRATED, 45)       \
  X(MSG_ERR_NOT_SUPPORTED_YET, 46)     \
  X(MSG_ERR_FORWARD, 57)               \
  X(MSG_ERR_DOMAIN_NOT_FOUND, 58)      \
  X(MSG_ERR_KILLED, 59)                \
  X(MSG_ERR_DISKFULL, 60)              \
  X(MSG_ERR_NO_CHANGE, 61)             \
  X(MSG_ERR_NOT_STRIPE_OWNER, 62)      \
  X(MSG_ERR_READONLY, 63)              \
  X(MSG_ERR_LM_CONNECTION, 64)         \
  X(MSG_ERR_DB_CONNECTION, 65)         \
  X(MSG_ERR_USER_NOT_FOUND_INT, 66)    \
  X(MSG_ERR_USER_NOT_FOUND_EXT, 67)    \
  X(MSG_ERR_USER_DISABLED, 68)         \
  X(MSG_ERR_PSWD_INVALID, 69)          \
  X(MSG_ERR_RESOURCE_DENIED, 70)       \
  X(MSG_ERR_AUTH_TIMEOUT, 71)          \
  X(MSG_ERR_PAM_MODULE, 72)            \
  X(MSG_ERR_SESSION_TICKET, 73)        \
  X(MSG_ERR_ACCOUNT_NOT_FOUND, 74)     \
  X(MSG_ERR_BACKUPSINPROGRESS, 75)     \
  X(MSG_ERR_ALREADYSYNCING, 76)        \
  X(MSG_ERR_NODECHECKNOTDONE, 77)      \
  X(MSG_ERR_PPSUPDATEFAILED, 78)       \
  X(MSG_ERR_CONNECT_FAIL, 79)          \
  X(MSG_ERR_BADTRANSACTIONID, 80)      \
  X(MSG_ERR_TRANSACTIONIDTIMEOUT, 81)  \
  X(MSG_ERR_TRANSACTIONIDNOTFOUND, 82) \
  X(MSG_ERR_SYNC_ALL, 83)              \
  X(MSG_ERR_UNKNOWNSTRIPE, 84)         \
  X(MSG_ERR_WRONGHFSCREATETIME, 85)    \
  X(MSG_ERR_ACTIVE, 86)                \
  X(MSG_ERR_SHUTDOWN, 87)              \
  X(MSG_ERR_EXCEPTION, 88)             \
  X(MSG_ERR_RECVFAILED, 89)            \
  X(MSG_ERR_SUSPENDED, 90)             \
  X(MSG_ERR_NODE_DOWN, 91)             \
  X(MSG_ERR_FORK_FAILED, 92)           \
  X(MSG_ERR_INPROGRESS, 93)            \
  X(MSG_ERR_NO_CHECKPOINT, 94)         \
  X(MSG_ERR_CVORSA_FAILED, 95)         \
  X(MSG_ERR_NOTSTABLE, 97)             \
  X(MSG_ERR_NOTCONNECTED, 98)          \
  X(MSG_ERR_TRYAGAINLATER, 99)         \
  X(MSG_ERR_STRIPPEDHINTS, 100)        \
  X(MSG_ERR_HFSCHECKERRORS, 101)       \
  X(MSG_ERR_CHECKPOINTS, 102)          \
  X(MSG_ERR_STRIPECONVERSION, 103)     \
  X(MSG_ERR_GARBAGECOLLECT, 104)       \
  X(MSG_ERR_RESPONSETOOLARGE, 105)     \
  X(MSG_ERR_CHUNKTOOLARGE, 106)        \
  X(MSG_ERR_BADTIMESYNC, 107)          \
  X(MSG_ERR_CANCEL, 108)               \
  X(MSG_ERR_ROLLING_CHECK, 109)        \
  X(MSG_ERR_NONETWORKCONFIG, 110)      \
  X(MSG_ERR_BADCONFIGFILE, 111)        \
  X(MSG_ERR_GCTIMEOUT, 112)            \
  X(MSG_ERR_SCHEDULER_RUNNING, 113)    \
  X(MSG_ERR_KLN_ERROR, 114)            \
  X(MSG_ERR_KLN_KILLED, 115)           \
  X(MSG_ERR_LAST_BACKUP, 116)          \
  X(MSG_ERR_ZQN_CONNECTION, 117)       \
  X(MSG_ERR_LOCKED, 118)

// The code's name ("MSG_ERR_NOT_PRESENT"); null for a code without one (47 to 56, 96, 119 and up).
const char* msgerr_name(int32_t code);
