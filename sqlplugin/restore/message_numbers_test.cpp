// Every message of the plug-in's restore, backup, shell and task code (and of the engine pipe its
// runs wait on) that the product numbers carries its number into the user log: the walk reads those
// folders' sources, takes each user-log message with a text of its own (output::msg and
// output::msg_level with a literal), and fails on one whose text is a numbered message of the table
// written without its number (which the user log shows as <0000>) or with another. Texts are
// compared as they stand in the source, escapes and all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace message_numbers_tests {

namespace {

// One row of the table. The texts are raw strings in the source spelling: a \n stands as a
// backslash and an n, and \"%s\" keeps its backslashes. take_literal leaves escapes undecoded too,
// so both sides compare as plain strings. A text entered with its escapes resolved would not
// match.
struct numbered_message {
  // None is 0, so a message written without a number always differs from its row.
  int32_t number;
  const char* text;
};

// The numbered messages of the restore, backup and shell workflows, by number.
constexpr numbered_message kNumbered[] = {
    {6028, R"msg(Failed to run '%s' %s)msg"},
    {6677, R"msg(Error processing CTL message \"%s\")msg"},
    {6823, R"msg(Cannot process null workorder)msg"},
    {6833, R"msg(Unable to allocate manager object for workorder %s (pid:%s).)msg"},
    {6834, R"msg(Unable to allocate spawn object for workorder %s (pid:%s).)msg"},
    {6835, R"msg(Browse plugin exited with '%s')msg"},
    {6837, R"msg(Excluding target '%s')msg"},
    {7001, R"msg(Exiting %s with %s script failure %ld)msg"},
    {7065, R"msg(Working on target '%s')msg"},
    {7066, R"msg(Creating manager for '%s' (hcount %lu))msg"},
    {7067, R"msg(Creating manager for snapview)msg"},
    {7269, R"msg(Redirected restore target '%s')msg"},
    {7419, R"msg(Forcing FULL backup on 'master' database because only complete backup can be performed)msg"},
    {7420, R"msg(Forcing FULL backup for database '%s' due to the following reason: %s)msg"},
    {7421, R"msg(Unknown backup type '%s')msg"},
    {7424, R"msg(fopen() failed for %s)msg"},
    {7425, R"msg(Error browsing browse_snapup\n%s\n\n)msg"},
    {7427, R"msg(Error loading SQL metadata\n%s\n\n)msg"},
    {7430, R"msg(Unable to browse the content of the snapup)msg"},
    {7431, R"msg(Error calculating dependencies.)msg"},
    {7432, R"msg(Instance %s not found in snapup.)msg"},
    {7433, R"msg(Backup and restore operations are not allowed on database tempdb)msg"},
    {7732, R"msg(Waiting for qktar to finish)msg"},
    {10990, R"msg(Invalid value for saveas '%s', it may not contain dirseps)msg"},
    {11921, R"msg(sqlmetadata for labelnum '%s':\n\n%s)msg"},
    {11935, R"msg(Tail-log backup could not be executed during redirected restore.)msg"},
    {11939, R"msg(After date/time (aftertime) flag should be used only in combination with Mark name (markname) flag!)msg"},
    {11940, R"msg(Excluding 'master' database because only full backup can be performed on it.)msg"},
    {11941, R"msg(Skipping incremental backup after full for %s database. Reason: %s)msg"},
    {11942, R"msg(Skipping database %s, because it is OFFLINE. Status: '%s'.)msg"},
    {11943, R"msg(The tail-log backup for the 'master' database will be skipped because it uses the simple recovery model, which does not support transaction log backups.)msg"},
    {11944, R"msg(The tail-log backup for the 'msdb' database will be skipped because it uses the simple recovery model, which does not support transaction log backups.)msg"},
    {11948, R"msg(Verifying pointintime flag for point-in-time. pitormarkstr = %s)msg"},
    {11952, R"msg(Skipping database %s. %s)msg"},
    {11953, R"msg(Database %s will be skipped because tail-log backup cannot be performed. %s)msg"},
    {11954, R"msg(Database %s will be skipped because tail-log backup cannot be performed.)msg"},
    {11956, R"msg(Skipping database %s, Point-in-Time recovery cannot be performed. Error in sqlmetadata.)msg"},
    {11957, R"msg(Backup containing specified point-in-time was not selected for restore. Skipping database %s.)msg"},
    {11958, R"msg(All targets were excluded from restore. Skipping Point-in-Time recovery.)msg"},
    {11959, R"msg(Verifying aftertime flag. aftertime = %s)msg"},
    {11960, R"msg(Skipping database %s, Point-in-Time recovery to specified mark name cannot be performed. Error in sqlmetadata.)msg"},
    {11961, R"msg(Error retriving last backup session number, skipping database %s. %s)msg"},
    {11962, R"msg(The selected database requires a tail-log backup to correctly perform point-in-time recovery. Database %s will be skipped.)msg"},
    {11963, R"msg(Database %s will be skipped. A tail-log backup cannot be performed because the selected backup session (labelnum: %s) is not the last in the sequence (last_full_snapup: %s). Select the last backup from the last backup session to successfully perform a tail-log backup.)msg"},
    {11964, R"msg(Skipping database %s. Named mark: '%s' not present in selected backups.)msg"},
    {11965, R"msg(The mark ('%s') can't be found in the selected backup session. Skipping database %s.)msg"},
    {11966, R"msg(Skipping database %s. Error in reading sqlmetadata.)msg"},
    {11967, R"msg(Skipping database %s. Named mark '%s' not present after specific date/time.)msg"},
    {11968, R"msg(All targets were excluded from restore. Skipping Point-in-Time recovery to named mark '%s'.)msg"},
    {11969, R"msg(Skipping database %s, because cannot establish a connection with SQL Server.)msg"},
    {11970, R"msg(Skipping database %s, because it is not on Server 2005 or higher.)msg"},
    {11971, R"msg(Database %s will be skipped because it does not exist or is offline and a tail-log backup could not be performed.)msg"},
    {11972, R"msg(Skipping database %s, because it is not in correct state. Status: %s, Recovery Model: %s)msg"},
    {11973, R"msg(Recovery cannot be performed, all targets were excluded from restore.)msg"},
    {11974, R"msg(Error incorrect date-time format (%s). The correct format is 'yyyy-mm-ddThh:mm:ss'.)msg"},
    {11975, R"msg(Error retrieve date-time (date conversion failed).)msg"},
    {11976, R"msg(Error incorrect date-time range (%s).)msg"},
    {11978, R"msg(Unable to load metadata from snapup.)msg"},
    {12323, R"msg(Timeout on wait for sub-process)msg"},
    {12550, R"msg(Invalid or missing operation type.)msg"},
    {12551, R"msg(Re-run program with the --help flag specified for a list of available options.)msg"},
    {12552, R"msg(Browse response:\n%s\n)msg"},
    {12553, R"msg(Only one browse target can be specified at a time. Additional targets will be ignored.)msg"},
    {12554, R"msg(No valid workorder for this operation)msg"},
    {12590, R"msg(adhoc_man::request_workorder received null base workorder)msg"},
    {12591, R"msg(Not requesting a workorder from the MCS)msg"},
    {12592, R"msg(Sending adhoc request to the MCS)msg"},
    {12593, R"msg(Unable to contact the MCS, proceeding with operation)msg"},
    {14267, R"msg(Unable to spawn qktar sub-process!)msg"},
    {14279, R"msg(Instance %s wasn't found)msg"},
    {14284, R"msg(System 'model' or 'master' database cannot be restored using STANDBY or NORECOVERY options. Database: '%s', recovery operation: '%s')msg"},
    {14286, R"msg(The standby file location was not specified, the standby file will be stored in the var directory.)msg"},
    {14289, R"msg(File '%s' already exists!)msg"},
    {14290, R"msg(Skipping database %s because of invalid new location path.)msg"},
    {14291, R"msg(Metadata for backup number '%s' is empty.)msg"},
    {14292, R"msg(Cannot retrieve backup metadata: label number is empty.)msg"},
    {14294, R"msg(An error occurred when generating sql metadata)msg"},
    {14296, R"msg(Unable to successfully process snapview workorder.)msg"},
    {14297, R"msg(Unable to get log gap detection data.)msg"},
    {14298, R"msg(Target dir shouldn't be empty.)msg"},
    {14301, R"msg(Unable to successfully process the redirect restore workorder.)msg"},
    {14302, R"msg(Redirected restore of selected database to files on location %s succesfully completed.)msg"},
    {14303, R"msg(Database %s will be skipped because a tail-log backup is required to correctly perform point-in-time recovery.)msg"},
    {14304, R"msg(Verifying pointintime flag for mark name. pitormarkstr = %s)msg"},
    {14305, R"msg(Database '%s' will be skipped. %s)msg"},
    {14306, R"msg(qksql_assist::file_weed_targets - Recovery cannot be performed, all targets were excluded from restore.)msg"},
    {14311, R"msg(qksql_restore_assist::expand_targets - Invalid value '%s' spcifed in 'redirect' flag.)msg"},
    {14312, R"msg(Initializing File groups - File '%s' not found in selected backup.)msg"},
    {15757, R"msg(Skipping database %s. All files from primary filegroup and all log files should be selected when performing redirect recovery.)msg"},
    {15758, R"msg(Skipping database %s. All files/filegroups must be selected for redirect recovery of differential or incremental backup.)msg"},
    {15759, R"msg(Unselected files/filegroups from %s database, will remain in RECOVERY_PENDING state.)msg"},
    {15760, R"msg(No targets after expansion!)msg"},
    {15761, R"msg(Skipping incremental backup after full for 'master' database because only full backup can be performed on it.)msg"},
    {15762, R"msg(Skipping incremental backup after full for %s database. Error: %s)msg"},
    {15763, R"msg(Error incorrect date-time format (%s). The correct format is 'yyyy-mm-dd hh:mm:ss'.)msg"},
    {15765, R"msg(A log gap was identified or a full backup was not found.)msg"},
    {15766, R"msg(Backup type was not incremental or differential - log gap detection will not be performed.)msg"},
    {15768, R"msg(Database '%s' will be skipped. To perform a files/filegroups recovery the tail-log backup has to be enabled.)msg"},
    {15769, R"msg(Skipping online recovery of %s database. Error: %s)msg"},
    {15770, R"msg(Online recovery cannot be performed, all targets were excluded from restore.)msg"},
    {15777, R"msg(Only one destination path should be specified.)msg"},
    {15778, R"msg(Alternet database location set to: '%s'.)msg"},
    {15779, R"msg(Only one alternate location should be specified - Alternate database location set to: '%s' and Destination set to '%s'.)msg"},
    {15780, R"msg(Initializing File groups has not finished successfully, because some files were not found or some are misspelled.)msg"},
    {16158, R"msg(Unable to allocate callback port for PID %s.)msg"},
    {16159, R"msg(Unable to allocate state object for PID %s.)msg"},
    {16160, R"msg(Timeout waiting on spawn for workorder %s (pid:%s).)msg"},
    {16166, R"msg(No output returned from qktar)msg"},
    {16258, R"msg(Qktar completed with error code: %d)msg"},
    {16259, R"msg(Validating backup failed.)msg"},
    {16260, R"msg(Generating sql metadata ...)msg"},
    {16261, R"msg(Unable to browse snapup)msg"},
    {16262, R"msg(Setting up labelnum: (%s) for given label: (%s))msg"},
    {17391, R"msg(Target '%s' could not be added to workorder)msg"},
    {17396, R"msg(Backup was performed on secondary replica.)msg"},
    {17397, R"msg(Skipping online recovery of %s database. A tail-log backup cannot be performed because the selected backup session (labelnum: %s) is not the last in the sequence (last_full_snapup: %s). Select the last backup from the last backup session to successfully perform a tail-log backup.)msg"},
    {18481, R"msg(Adding SQL Instance '%s' to EXCLUDE list)msg"},
    {18482, R"msg(Adding SQL Database '%s' to EXCLUDE list)msg"},
    {18483, R"msg(Excluding instance '%s')msg"},
    {18495, R"msg(Redirect restore without selecting the SQL instance on the destination client is not permitted.)msg"},
    {18499, R"msg(Could not retrieve status and recovery model for database '%s')msg"},
    {18500, R"msg(Send qksql_scs_restore_completed status to secondary FAILED.)msg"},
    {18501, R"msg(Log gap detection data cannot be retrieved for database '%s', because it is in %s recovery model.)msg"},
    {18503, R"msg(No full backup for database '%s' could be found.)msg"},
    {18504, R"msg(Database %s will be skipped because it is part of the Availability Group, so the tail-log backup cannot be performed on it.)msg"},
    {18505, R"msg(Database '%s' has one or more snapshot(s) and it will be skipped.  Please perform a redirected recovery to a different location or use a new database name in order to recover this database.)msg"},
    {18757, R"msg(Send qksql_scs_restore_started status to secondary FAILED.)msg"},
    {19453, R"msg(File '%s' exists and is not part of database which will be replaced!)msg"},
    {19454, R"msg(Cumulative Backup Begin successfully.)msg"},
    {19455, R"msg(Cumulative Backup Begin Failed)msg"},
    {19460, R"msg(Starting recovery on secondary replicas FAILED.)msg"},
    {40394, R"msg(Target directory '%s' not created.)msg"},
    {40395, R"msg(Target directory '%s' created.)msg"},
    {40396, R"msg(The folder: '%s' exists.)msg"},
    {40397, R"msg(Database '%s' is in '%s' state - skipping file verification.)msg"},
    {40398, R"msg(Tail-log backup for database %s cannot be performed. %s)msg"},
    {40399, R"msg(Last full backup of target '%s' was found, labelnum = '%s'.)msg"},
    {40400, R"msg(Log Gap Detection was skipped, because the flag 'skip-log-gap-detection' was set, restore of backup will fail if backup chain is broken.)msg"},
    {40401, R"msg(Only the LSN was verified, during log gap detection.)msg"},
    {40402, R"msg(Evaluating lsn backup numbers is not supported during redirect recovery, recovered database '%s' could be corrupted.)msg"},
    {40403, R"msg(Database '%s' will be skipped because log-gap was detected in its backup chain.)msg"},
    {40404, R"msg(Evaluate backup LSN numbers is not supported in this version of metadata file (v%f).)msg"},
    {40405, R"msg(Evaluation of backup LSN numbers was skipped, because the flag 'skip-log-gap-detection' was set. Recovered database '%s' could be corrupted.)msg"},
    {40406, R"msg(Database '%s' doesn't exist, evaluation of backup LSN can't be performed. Recovered database '%s' could be corrupted.)msg"},
    {40407, R"msg(Evaluation of backup LSN numbers is not needed for backup set which contains only a full backup.)msg"},
    {40408, R"msg(Evaluation of backup LSN can't be performed. Recovered database '%s' could be corrupted. %s)msg"},
    {40409, R"msg(Number of LSN numbers mismatch (SQL Server column size: %d; requested index: %d))msg"},
    {40410, R"msg(LSN from metadata (%s) and LSN from sql server (%s) do not match for '%s/%s' backup.)msg"},
    {40411, R"msg(Last incremental backup LSN '%s' do not match with last backup number from SQL server '%s'.)msg"},
    {40412, R"msg(Last full backup time retrieved from SQL Server '%s' do not match with last full backup time from metadata '%s'.)msg"},
    {40413, R"msg(Could not retrieve full backup time ('%d') from SQL Server.)msg"},
    {40415, R"msg(Date conversion failed.)msg"},
    {40417, R"msg(Target %s will be skipped)msg"},
    {40418, R"msg(Skipping database '%s' due to the following reason: %s)msg"},
    {41110, R"msg(LSN numbers ('%s' and '%s') are not equal or at least one of them is empty.)msg"},
    {41111, R"msg(The backup chain was reset, the backup set with the following lsn '%s' is the first in a continuous chain of log backups.)msg"},
};

// A user-log message of a source: where it stands and its literal text (adjacent literals joined).
struct found_message {
  // File name and line of the call, as file.cpp:line; the folder is added when a mismatch is
  // reported.
  std::string where;
  // Source spelling, escapes kept, with a leading <number> still in front if the call has one.
  std::string text;
};

// The literal at p (a '"'), its contents appended to out; p moves past it. False when none starts there.
bool take_literal(const std::string& src, size_t& p, std::string& out) {
  // On false neither p nor out has changed, which ends the caller's loop at the first thing that
  // is not a literal, such as the comma before the arguments.
  if (p >= src.size() || src[p] != '"') return false;
  for (++p; p < src.size() && src[p] != '"'; ++p) {
    // An escape is copied as two characters: the backslash here, the character after it below.
    // Moving p over the backslash keeps an escaped quote from ending the literal: from "a\"b" the
    // loop appends a, the backslash, the inner quote and b, and stops at the last quote.
    if (src[p] == '\\' && p + 1 < src.size()) out += src[p++];
    out += src[p];
  }
  // Steps over the closing quote. For a literal that runs to the end of the source p lands one
  // past size(), which the bounds tests here and in skip_blanks take as the end.
  ++p;
  return true;
}

// Leaves p on the first character that is no space, newline or tab, or at the end. Between two
// literals it bridges the line break, so a text split over lines is read as one.
void skip_blanks(const std::string& src, size_t& p) {
  while (p < src.size() && (src[p] == ' ' || src[p] == '\n' || src[p] == '\t')) ++p;
}

// The messages of output::msg(kind, "text"...) and output::msg_level(kind, level, "text"...).
std::vector<found_message> messages_of(const std::filesystem::path& file) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty and gives
  // no messages.
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first argument are needed: without them the line would
  // declare a function named src.
  const std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<found_message> found;
  // A plain text search, with no parsing: a call inside a comment is read like any other. The next
  // search starts one character on, so a call dropped by a continue below does not stop the walk.
  for (size_t at = src.find("output::msg"); at != std::string::npos; at = src.find("output::msg", at + 1)) {
    // 11 is the length of output::msg; p now stands on whatever follows the name, such as _level
    // or the opening parenthesis.
    size_t p = at + 11;
    // p is at most src.size() here, so compare cannot throw; near the end it compares the shorter
    // rest and finds it unequal.
    const bool with_level = src.compare(p, 6, "_level") == 0;
    if (with_level) p += 6;
    // Only a parenthesis directly after the name counts as a call; longer names and other uses are
    // passed over.
    if (p >= src.size() || src[p] != '(') continue;
    // Past the kind (and the level): commas at the call's own depth.
    int depth = 0;
    // Commas to pass before the text: one after the kind, and for msg_level one more after the
    // level.
    int commas = with_level ? 2 : 1;
    // The first ++p steps past the opening parenthesis. When the last comma is counted, the loop's
    // own ++p still runs, so p ends just behind that comma.
    for (++p; p < src.size() && commas > 0; ++p) {
      if (src[p] == '(') ++depth;
      // depth-- runs only for a closing parenthesis. At depth 0 it is the call's own, so the call
      // ended before its text; otherwise it closes an inner pair.
      if (src[p] == ')' && depth-- == 0) break;
      // In output::msg(kind(a, b), "x") the comma between a and b stands at depth 1 and is not
      // counted; the one after the inner parenthesis is.
      if (src[p] == ',' && depth == 0) --commas;
    }
    // The call had too few arguments, or the source ended first.
    if (commas > 0) continue;
    std::string text;
    // Joins adjacent literals as the language does. The 11963 message of mark_checks.cpp stands on
    // four lines and comes out as one text, the form the table has it in.
    skip_blanks(src, p);
    while (take_literal(src, p, text)) skip_blanks(src, p);
    // The message is a variable or an expression, or an empty literal, so there is no text to
    // compare. This also lets the test read text[0] without a check of its own.
    if (text.empty()) continue;
    // Newlines before the call plus one: the line where output::msg starts, even if the text
    // begins further down. An iterator offset is signed, hence the cast.
    const size_t line = static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<long>(at), '\n')) + 1;
    found.push_back({file.filename().string() + ":" + std::to_string(line), text});
  }
  return found;
}

// Turns the table into a map from text to number, reads the sources, splits the number off each
// message and looks the rest up. A known text with a missing or different number fails.
TEST(message_numbers, every_numbered_message_carries_its_number) {
  std::map<std::string, int32_t> numbers;
  // emplace keeps the first row if a text is entered twice, so a text can have just one valid
  // number.
  for (const numbered_message& m : kNumbered) numbers.emplace(m.text, m.number);
  // From sqlplugin/restore up to sqlplugin. The path is the one the file was compiled under, so
  // the source tree must still be there when the test runs, and a relative __FILE__ resolves
  // against the working directory.
  const std::filesystem::path plugin = std::filesystem::path(__FILE__).parent_path().parent_path();
  int numbered_seen = 0;
  // A further source folder is checked only once it is named here. The last one lies outside
  // sqlplugin, in its sibling qkclient.
  for (const char* folder : {"restore", "backup", "shell", "tasks", "../qkclient/ctl"}) {
    // Reads the folder itself, not its subfolders. A folder that does not exist throws and fails
    // the test, so a renamed one cannot drop out unnoticed.
    for (const auto& entry : std::filesystem::directory_iterator(plugin / folder)) {
      const std::string name = entry.path().filename().string();
      // Headers are not read. A name with _test anywhere in it is left out, such as
      // mark_checks_test.cpp and this file, whose own search strings would otherwise be scanned.
      if (entry.path().extension() != ".cpp" || name.find("_test") != std::string::npos) continue;
      for (const found_message& m : messages_of(entry.path())) {
        // "<n>" in front is the message's number; none is <0000> in the user log.
        int32_t number = 0;
        // A copy, since the number is cut off it below while m stays const.
        std::string text = m.text;
        const size_t close = text.find('>');
        // For "<11968>All targets" close is 6 and the first non-digit from index 1 is also 6, so
        // only digits stand between the brackets. close > 1 keeps "<>" out, which would hand stoi
        // an empty string to throw on. "<abc>" fails the digit test and stays part of the text,
        // with number 0.
        if (text[0] == '<' && close != std::string::npos && close > 1 &&
            text.find_first_not_of("0123456789", 1) == close) {
          // With close at 6, substr(1, 5) gives 11968 and substr(7) the text behind the bracket.
          number = std::stoi(text.substr(1, close - 1));
          text = text.substr(close + 1);
        }
        const auto known = numbers.find(text);
        // Unknown texts pass without complaint, so a new numbered message is checked only after it
        // has a row in kNumbered. Changing the wording in a source alone also ends the check for
        // that message.
        if (known == numbers.end()) continue;
        // Counts places, not distinct texts: the same message sent from two calls counts twice.
        ++numbered_seen;
        // An expect, so one run lists each mismatch with folder, file, line and text; an actual
        // number of 0 means that none was written.
        EXPECT_EQ(number, known->second) << folder << "/" << m.where << ": \"" << text << "\"";
      }
    }
  }
  // The walk found the workflows' messages at all.
  EXPECT_GT(numbered_seen, 40);
}

}  // namespace

}  // namespace message_numbers_tests
