MATCH (a:Person)-[r:KNOWS*1..3]->(b) WHERE a.n < b.n RETURN a.name, count(*) AS c ORDER BY c DESC LIMIT 2
