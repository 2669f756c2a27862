// Source of the kemo_test_pch target, which only holds the precompiled
// header every test program reuses.
