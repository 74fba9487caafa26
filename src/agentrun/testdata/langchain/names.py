"""A module with more public names than an error message lists."""
mike = 13
alpha = 1
lima = 12
bravo = 2
kilo = 11
charlie = 3
juliett = 10
delta = 4
india = 9
echo = 5
hotel = 8
foxtrot = 6
golf = 7
_hidden = 0
