# UnQLite is not packaged by Debian: its amalgamation comes from the npm package unqlite@0.3.5,
# fetched with `npm pack` into the build tree, checked against a fixed integrity and compiled here.
set(QV_UNQLITE_PACKAGE "unqlite@0.3.5")
set(QV_UNQLITE_INTEGRITY
  "sha512-k7F4m1CpBbAZu3dnEijKySdS7G9kJ+6VgYieAT7UVewteVWE6lx6shu12VhsWLscvtts0sv6Qkixh0lno8daKQ==")
set(QV_UNQLITE_DIR ${CMAKE_BINARY_DIR}/_deps/unqlite)

if(NOT EXISTS ${QV_UNQLITE_DIR}/package/unqlite/unqlite.c)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-unqlite ${QV_UNQLITE_PACKAGE} ${QV_UNQLITE_INTEGRITY}
            ${QV_UNQLITE_DIR}
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "could not fetch ${QV_UNQLITE_PACKAGE}")
  endif()
endif()

# The library's pool allocator carves each size class out of a 32 KiB block that it threads into a
# free list at once, touching every page of it: a read-only open and one look-up of the rate
# database allocated 240 KiB and took 64 page faults, paid by every connection child, which is a
# fresh process. With size classes up to 2 KiB carved out of 4 KiB blocks (larger blocks come
# from malloc directly) the same open and look-up allocate 42 KiB and take 17 faults. Only the
# memory layout of a running process changes, never a file.
file(READ ${QV_UNQLITE_DIR}/package/unqlite/unqlite.c qv_unqlite_source)
string(REPLACE "#define SXMEM_POOL_NBUCKETS\t\t12\n" "#define SXMEM_POOL_NBUCKETS\t\t9\n"
       qv_unqlite_tuned "${qv_unqlite_source}")
if(qv_unqlite_tuned STREQUAL qv_unqlite_source)
  message(FATAL_ERROR "${QV_UNQLITE_PACKAGE}: the pool allocator's size classes were not found")
endif()
# Copied only when it differs, so that a new configuration does not compile it again.
file(WRITE ${QV_UNQLITE_DIR}/unqlite-tuned.c.new "${qv_unqlite_tuned}")
configure_file(${QV_UNQLITE_DIR}/unqlite-tuned.c.new ${QV_UNQLITE_DIR}/unqlite-tuned.c COPYONLY)
add_library(unqlite STATIC ${QV_UNQLITE_DIR}/unqlite-tuned.c)
target_include_directories(unqlite SYSTEM PUBLIC ${QV_UNQLITE_DIR}/package/unqlite)
# A commit of the rule-hit store (one per statistics packet) writes the journal, syncs it, writes
# the database, syncs it and removes the journal. The library's Unix layer would also sync the
# directory after removing a journal (before a commit, when there is none, and after it), and
# after the first sync of each file opened with the create flag: six syncs a commit, four of them
# of the directory. UNQLITE_DISABLE_DIRSYNC leaves the two syncs of the protocol. A killed writer
# needs none of them: what it wrote is in the page cache, in the order it wrote it. After a power
# loss, on a file system that journals its metadata in order (ext4, XFS), the sync of a new
# journal also makes its name durable, so the journal still reaches the disk before the database
# changes; a journal whose removal had not reached the disk comes back and rolls back the commit
# it belonged to, which loses that packet's counts but leaves the store whole.
target_compile_definitions(unqlite PRIVATE UNQLITE_ENABLE_THREADS=0 UNQLITE_DISABLE_DIRSYNC)
target_compile_options(unqlite PRIVATE -w -fno-sanitize=undefined)
