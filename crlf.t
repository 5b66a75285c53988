T042
2
2
1
2
13
-4
after
