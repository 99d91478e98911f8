# Sources of the vault engine (tarnu_vault), one file per job.
set(TARNU_VAULT_SOURCES)
foreach(f
    tarnu.h tarnu.cpp internal.h
    entry_record.h entry_record.cpp entry_list.h entry_list.cpp sealed_entries.h sealed_entries.cpp
    keyring.h keyring.cpp key_slots.h key_slots.cpp
    envelope.h envelope.cpp record_codec.h record_codec.cpp
    core_record.h core_record.cpp vault_document.h vault_document.cpp bundle_dropper.cpp
    unlock.cpp persist.cpp parallel.h
    entry_ops.cpp rotation.cpp credentials.cpp
    audit_log.h audit_log.cpp audit_reader.cpp audit_seal.cpp
    agent_rules.h agent_scope.cpp agent_bundles.cpp agent_inbox.cpp
    registry.h registry.cpp legacy_v1.cpp legacy_v2.cpp
    vault_merge.h entry_merge.cpp vault_merge.cpp)
  list(APPEND TARNU_VAULT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f})
endforeach()
