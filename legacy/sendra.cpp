// Library entry code. Loading the library does no work: every resource is
// acquired by the library's start-up export and released by its exit export.
