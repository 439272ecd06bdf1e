/*! doc */ fn main() {
}
