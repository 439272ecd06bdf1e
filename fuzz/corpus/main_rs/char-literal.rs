#![doc = concat!(
    ']',
    "x"
)]
fn main() {}
