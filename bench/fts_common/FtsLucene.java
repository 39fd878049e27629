// Lucene side of the full-text benchmarks, driven from peers.py through
// pyjnius. The loops run here so that the figures are Lucene's own and not
// the cost of one JNI crossing per document or query. Input: the corpus
// dump (one document a line, space-joined tokens) and the query file of
// bench_fts_query (class, kind, tokens; tab-separated).
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

import org.apache.lucene.analysis.core.WhitespaceAnalyzer;
import org.apache.lucene.document.Document;
import org.apache.lucene.document.Field;
import org.apache.lucene.document.TextField;
import org.apache.lucene.index.DirectoryReader;
import org.apache.lucene.index.IndexWriter;
import org.apache.lucene.index.IndexWriterConfig;
import org.apache.lucene.index.Term;
import org.apache.lucene.search.BooleanClause;
import org.apache.lucene.search.BooleanQuery;
import org.apache.lucene.search.IndexSearcher;
import org.apache.lucene.search.PhraseQuery;
import org.apache.lucene.search.Query;
import org.apache.lucene.search.TermQuery;
import org.apache.lucene.search.similarities.BM25Similarity;
import org.apache.lucene.store.ByteBuffersDirectory;

public class FtsLucene {
  private final ByteBuffersDirectory dir = new ByteBuffersDirectory();
  private IndexSearcher searcher;

  public static List<String> lines(String path) throws Exception {
    return Files.readAllLines(Paths.get(path), StandardCharsets.UTF_8);
  }

  // Indexes every line as one document of one field (frequencies, positions
  // and norms; not stored), in one thread, and commits. Returns
  // {nanoseconds, index bytes, documents}.
  public long[] index(String docsPath, double ramBufferMb) throws Exception {
    List<String> docs = lines(docsPath);
    IndexWriterConfig cfg = new IndexWriterConfig(new WhitespaceAnalyzer());
    cfg.setRAMBufferSizeMB(ramBufferMb);
    cfg.setSimilarity(new BM25Similarity(1.2f, 0.75f));
    long t0 = System.nanoTime();
    try (IndexWriter w = new IndexWriter(dir, cfg)) {
      Field body = new TextField("body", "", Field.Store.NO);
      Document doc = new Document();
      doc.add(body);
      for (String d : docs) {
        body.setStringValue(d);
        w.addDocument(doc);
      }
      w.commit();
    }
    long nanos = System.nanoTime() - t0;
    long bytes = 0;
    for (String f : dir.listAll()) bytes += dir.fileLength(f);
    return new long[] {nanos, bytes, docs.size()};
  }

  public void openSearcher() throws Exception {
    searcher = new IndexSearcher(DirectoryReader.open(dir));
    searcher.setSimilarity(new BM25Similarity(1.2f, 0.75f));
  }

  static Query build(String kind, String[] terms) {
    if (kind.equals("one")) return new TermQuery(new Term("body", terms[0]));
    if (kind.equals("phrase")) return new PhraseQuery("body", terms);
    BooleanQuery.Builder b = new BooleanQuery.Builder();
    BooleanClause.Occur occur = kind.equals("and") ? BooleanClause.Occur.MUST : BooleanClause.Occur.SHOULD;
    for (String t : terms) b.add(new TermQuery(new Term("body", t)), occur);
    return b.build();
  }

  // Runs each class's queries for top-k, one thread, after one untimed pass
  // over every query (the JIT compiles the search paths of all classes, not
  // only the first one's); returns lines "class qps p50_us p99_us".
  public String run(String queriesPath, int k) throws Exception {
    Map<String, List<Query>> classes = new LinkedHashMap<>();
    for (String line : lines(queriesPath)) {
      String[] f = line.split("\t");
      classes.computeIfAbsent(f[0], x -> new ArrayList<>()).add(build(f[1], f[2].split(" ")));
    }
    for (List<Query> qs : classes.values())
      for (Query q : qs) searcher.search(q, k);
    StringBuilder out = new StringBuilder();
    for (Map.Entry<String, List<Query>> e : classes.entrySet()) {
      List<Query> qs = e.getValue();
      double[] us = new double[qs.size()];
      long t0 = System.nanoTime();
      for (int i = 0; i < qs.size(); ++i) {
        long a = System.nanoTime();
        searcher.search(qs.get(i), k);
        us[i] = (System.nanoTime() - a) / 1e3;
      }
      double total = (System.nanoTime() - t0) / 1e9;
      Arrays.sort(us);
      out.append(String.format("%s %.1f %.1f %.1f%n", e.getKey(), qs.size() / total, us[us.length / 2],
                               us[Math.min(us.length - 1, us.length * 99 / 100)]));
    }
    return out.toString();
  }
}
