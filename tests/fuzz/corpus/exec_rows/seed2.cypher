UNWIND [1, 2.5, 'x', null, [1, 2]] AS x WITH x, x + 1 AS y RETURN DISTINCT x, y, size(toString(x)), [z IN [x] WHERE z IS NOT NULL | z]
