#![cfg_attr(any(), x(r#"]"#, br##"]"# ]"##, c"]", b']', 'a [ 'b ], /* ] /* ] */ */ r#type))] fn main() {}
