#!/usr/bin/env run-cargo-script
//! Doc.
# /* a */ ! // b
 [allow(unused)] // c
fn main() {}
