// Test peers live in this folder.
