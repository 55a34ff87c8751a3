/*
 * Writes the entry line in each constructor and the exit line in the destructor, both from the
 * name kept in the holder.
 */
#include "text/functrace.h"

#include "base/debug.h"
#include "base/output.h"

functrace::functrace(const ustring& name) : name_(name) { debug::printf("===> %s", name_.c_str()); }
functrace::~functrace() { debug::printf("<=== %s", name_.c_str()); }

outputtrace::outputtrace(const ustring& name) : name_(name) { output::msg(output::INFO, "===> %s", name_.c_str()); }
outputtrace::~outputtrace() { output::msg(output::INFO, "<=== %s", name_.c_str()); }
