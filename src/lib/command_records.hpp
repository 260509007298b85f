// The records the command table reads from the page and writes back. Their readers and writers
// are compiled once, in command_records.cpp; every file that includes this header uses those
// instead of compiling each record's codec again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "ibkr/execution.hpp"
#include "ibkr/reconcile.hpp"
#include "ibkr/snapshot.hpp"
#include "lib/execution_audit.hpp"
#include "longbridge/commands.hpp"
#include "managed_gateway/managed_gateway.hpp"

// Every record the table reads (R) and every result it writes (W).
#define VRL_COMMAND_RECORDS(R, W)                      \
  R(planning::IbkrExecutionRequest)                    \
  R(ibkr::IbkrOrderReconciliationRequest)              \
  R(longbridge::LongbridgeOrderReconciliationRequest)  \
  R(execution_audit::ExecutionAuditSnapshot)           \
  R(managed_gateway::Config)                           \
  R(std::optional<managed_gateway::Credentials>)       \
  R(std::vector<std::string>)                          \
  W(ibkr::IbkrSnapshot)                                \
  W(ibkr::IbkrExecutionReceipt)                        \
  W(std::vector<ibkr::BrokerOrderReconciliation>)      \
  W(longbridge::LongbridgeSnapshot)                    \
  W(longbridge::LongbridgeExecutionReceipt)            \
  W(std::vector<longbridge::LongbridgeOrderReconciliation>) \
  W(managed_gateway::View)

#define VRL_EXTERN_READ(T) extern template std::expected<T, std::string> records::read<T>(const records::Json&);
#define VRL_EXTERN_WRITE(T) extern template records::OrderedJson records::write<T>(const T&);
VRL_COMMAND_RECORDS(VRL_EXTERN_READ, VRL_EXTERN_WRITE)
#undef VRL_EXTERN_READ
#undef VRL_EXTERN_WRITE
