/*
 * Holds the single instantiation of each record reader and writer that the header declares extern.
 */
#include "lib/command_records.hpp"

#define VRL_INSTANTIATE_READ(T) template std::expected<T, std::string> records::read<T>(const records::Json&);
#define VRL_INSTANTIATE_WRITE(T) template records::OrderedJson records::write<T>(const T&);
VRL_COMMAND_RECORDS(VRL_INSTANTIATE_READ, VRL_INSTANTIATE_WRITE)
