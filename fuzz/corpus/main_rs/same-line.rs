#![allow(unused)] fn main() {
}
