# Sources of the vault engine (tarnu_vault), one file per job.
set(TARNU_VAULT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tarnu.h
  ${CMAKE_CURRENT_LIST_DIR}/tarnu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/envelope.h
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rotation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vault_document.h
  ${CMAKE_CURRENT_LIST_DIR}/vault_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vault_lock.h
  ${CMAKE_CURRENT_LIST_DIR}/vault_lock.cpp)
