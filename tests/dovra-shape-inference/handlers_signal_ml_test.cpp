#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {


InferredValue scalar(int64_t v) { return with_values(typed(I64, {}), ShapeData::scalar(I64, c(v))); }
InferredValue unknown_scalar() { return typed(I64, {}); }

struct Case {
  const char* what;
  TestNode node;
  std::optional<TensorType> want;
  size_t fresh = 0;
};

void check(const Case& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  EXPECT_EQ(r.type(), k.want);
  EXPECT_EQ(r.fresh.size(), k.fresh);
}

TestNode dft(std::vector<InferredValue> inputs, Attrs attrs = {}, uint64_t opset = 17, std::vector<size_t> absent = {}) {
  return {"DFT", std::move(inputs), std::move(attrs), 1, opset, "", false, std::move(absent)};
}
const Attrs kOnesided = {{"onesided", int_attr(1)}};
const Attrs kRealInverse = {{"onesided", int_attr(1)}, {"inverse", int_attr(1)}};
const InferredValue kSpectrum = f32(consts({2, 9, 2}));  // nine bins of a 16-long real signal

TEST(SignalHandlersTest, Dft) {
  const InferredValue x = f32(consts({2, 16, 1}));
  const Case cases[] = {
      {"axis 1 by default before 20", dft({x}), tt(F32, consts({2, 16, 2}))},
      {"onesided keeps n / 2 + 1 bins", dft({x}, kOnesided), tt(F32, consts({2, 9, 2}))},
      {"known dft_length", dft({x, scalar(32)}, kOnesided), tt(F32, consts({2, 17, 2}))},
      {"unknown dft_length, then halved", dft({x, unknown_scalar()}, kOnesided), tt(F32, {c(2), fresh(1), c(2)}), 2},
      {"empty dft_length slot", dft({x, scalar(32)}, {}, 17, {1}), tt(F32, consts({2, 16, 2}))},
      {"axis -2 by default from 20", dft({f32(consts({16, 2, 1}))}, {}, 20), tt(F32, consts({16, 2, 2}))},
      {"axis -3 means 0", dft({x}, {{"axis", int_attr(-3)}, {"onesided", int_attr(1)}}, 20), tt(F32, consts({2, 16, 2}))},
      {"axis input known", dft({x, unknown_scalar(), scalar(0)}, kOnesided, 20, {1}), tt(F32, consts({2, 16, 2}))},
      {"axis input unknown keeps lengths", dft({x, unknown_scalar(), unknown_scalar()}, {}, 20, {1}), tt(F32, consts({2, 16, 2}))},
      {"axis input unknown, onesided", dft({x, unknown_scalar(), unknown_scalar()}, kOnesided, 20, {1}),
       tt(F32, {fresh(0), fresh(1), c(2)}), 3},
      {"input unknown", dft({unknown()}), std::nullopt},
      // The inverse of a one-sided spectrum is the full real signal.
      {"inverse one-sided: 2 * (bins - 1) real values", dft({kSpectrum}, kRealInverse), tt(F32, consts({2, 16, 1}))},
      {"inverse one-sided with dft_length", dft({kSpectrum, scalar(15)}, kRealInverse), tt(F32, consts({2, 15, 1}))},
      {"inverse one-sided, axis from the input", dft({kSpectrum, unknown_scalar(), scalar(-2)}, kRealInverse, 20, {1}),
       tt(F32, consts({2, 16, 1}))},
      {"inverse one-sided, symbolic bins", dft({f32({c(2), N, c(2)})}, kRealInverse), tt(F32, {c(2), fresh(0), c(1)}), 1},
      {"inverse one-sided, unknown axis", dft({kSpectrum, unknown_scalar(), unknown_scalar()}, kRealInverse, 20, {1}),
       tt(F32, {fresh(0), fresh(1), c(1)}), 3},
      {"inverse two-sided stays complex", dft({kSpectrum}, {{"inverse", int_attr(1)}}), tt(F32, consts({2, 9, 2}))},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {dft({f32(consts({16}))}), "op `DFT`: input #0 has invalid rank 1 (input must have rank >= 2 (including the complex dimension))"},
      {dft({x}, {{"axis", int_attr(-1)}}, 20), "op `DFT`: axis -1 is invalid for a tensor of rank 3"},
      {dft({x}, {{"axis", int_attr(2)}}), "op `DFT`: axis 2 is invalid for a tensor of rank 3"},
      {dft({x}, {{"axis", int_attr(-4)}}), "op `DFT`: axis -4 is invalid for a tensor of rank 3"},
      // A negative length cannot size an axis.
      {dft({x, scalar(-3)}), "op `DFT`: dft_length must not be negative, got -3"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TestNode stft(std::vector<InferredValue> inputs, Attrs attrs = {}, std::vector<size_t> absent = {}) {
  return {"STFT", std::move(inputs), std::move(attrs), 1, 17, "", false, std::move(absent)};
}

TEST(SignalHandlersTest, Stft) {
  const InferredValue sig = f32(consts({1, 16000, 1}));
  const InferredValue win = f32(consts({400}));
  const Case cases[] = {
      {"window sets the frame length", stft({sig, scalar(160), win}), tt(F32, consts({1, 98, 201, 2}))},
      {"two-sided", stft({sig, scalar(160), win}, {{"onesided", int_attr(0)}}), tt(F32, consts({1, 98, 400, 2}))},
      {"frame length without a window", stft({sig, scalar(160), unknown(), scalar(400)}, {}, {2}),
       tt(F32, consts({1, 98, 201, 2}))},
      {"complex signal two-sided", stft({f32(consts({1, 16000, 2})), scalar(160), win}, {{"onesided", int_attr(0)}}),
       tt(F32, consts({1, 98, 400, 2}))},
      {"unknown frame length", stft({sig, scalar(160), win, unknown_scalar()}), tt(F32, {c(1), fresh(0), fresh(1), c(2)}), 2},
      {"symbolic signal length", stft({f32({c(1), N, c(1)}), scalar(160), win}), tt(F32, {c(1), fresh(0), c(201), c(2)}), 1},
      {"unknown step", stft({sig, unknown_scalar(), win}), tt(F32, {c(1), fresh(0), c(201), c(2)}), 1},
  };
  for (const Case& k : cases) check(k);
  const std::string op = "op `STFT`: ";
  const ErrorCase errors[] = {
      {stft({f32(consts({16000, 1})), scalar(160), win}), op + "input #0 has invalid rank 2 (signal must have rank 3: [batch, signal_length, 1|2])"},
      {stft({f32(consts({1, 16000, 3})), scalar(160), win}), op + "signal's last dimension must be 1 (real) or 2 (complex), got 3"},
      {stft({sig, typed(I64, consts({1})), win}), op + "input #1 has invalid rank 1 (frame_step must be a scalar)"},
      {stft({sig, scalar(0), win}), op + "frame_step must be greater than zero, got 0"},
      {stft({sig, unknown_scalar()}), op + "either optional window or frame_length must be provided"},
      {stft({sig, scalar(160), unknown(), unknown()}, {}, {2, 3}), op + "either optional window or frame_length must be provided"},
      {stft({sig, scalar(160), unknown()}), op + "window input has no tensor shape"},
      {stft({sig, scalar(160), f32(consts({1, 400}))}), op + "input #2 has invalid rank 2 (window must have rank 1)"},
      {stft({sig, scalar(160), f32(consts({0}))}), op + "window length must be greater than zero, got 0"},
      {stft({sig, scalar(160), win, typed(I64, consts({1}))}), op + "input #3 has invalid rank 1 (frame_length must be a scalar)"},
      {stft({sig, scalar(160), unknown(), scalar(-1)}, {}, {2}), op + "frame_length must be greater than zero, got -1"},
      {stft({sig, scalar(160), win, scalar(512)}), op + "window length 400 must equal frame_length 512"},
      {stft({f32(consts({1, 16000, 2})), scalar(160), win}), op + "onesided=1 requires a real signal (last dimension 1)"},
      {stft({f32(consts({1, 300, 1})), scalar(160), win}),
       op + "frame length 400 exceeds signal length 300; STFT uses complete unpadded frames"},
  };
  for (const ErrorCase& k : errors) check(k);
}

TEST(SignalHandlersTest, GeneratorsAndLosses) {
  TestNode two_outputs{"SoftmaxCrossEntropyLoss", {f32(consts({8, 10})), typed(I64, consts({8}))}, {{"reduction", text_attr("none")}}, 2};
  const Case cases[] = {
      {"mel matrix", {"MelWeightMatrix", {scalar(80), scalar(400)}, {}, 1, 17}, tt(F32, consts({201, 80}))},
      {"mel matrix typed", {"MelWeightMatrix", {scalar(80), scalar(400)}, {{"output_datatype", int_attr(10)}}, 1, 17},
       tt(DataType::Float16, consts({201, 80}))},
      {"mel matrix, unknown dft length", {"MelWeightMatrix", {scalar(80), unknown_scalar()}, {}, 1, 17}, tt(F32, {fresh(0), c(80)}), 1},
      {"hann", {"HannWindow", {scalar(400)}, {}, 1, 17}, tt(F32, consts({400}))},
      // A window of length 0 is an empty tensor; a negative length stays open.
      {"hamming of size 0", {"HammingWindow", {scalar(0)}, {}, 1, 17}, tt(F32, consts({0}))},
      {"hamming of size -1", {"HammingWindow", {scalar(-1)}, {}, 1, 17}, tt(F32, {fresh(0)}), 1},
      {"blackman with a bad output type", {"BlackmanWindow", {unknown()}, {{"output_datatype", int_attr(27)}}, 1, 17},
       tt(F32, {fresh(0)}), 1},
      {"cross entropy, reduced", {"SoftmaxCrossEntropyLoss", {f32(consts({8, 10})), typed(I64, consts({8}))}}, tt(F32, {})},
      {"cross entropy, none", two_outputs, tt(F32, consts({8}))},
      {"cross entropy, none with unknown labels",
       {"SoftmaxCrossEntropyLoss", {f32(consts({8, 10})), unknown()}, {{"reduction", text_attr("none")}}}, std::nullopt},
      {"nll, none drops the class axis",
       {"NegativeLogLikelihoodLoss", {f32(consts({8, 10, 4, 4})), unknown()}, {{"reduction", text_attr("none")}}},
       tt(F32, consts({8, 4, 4}))},
      {"nll, sum", {"NegativeLogLikelihoodLoss", {f32(consts({8, 10}))}, {{"reduction", text_attr("sum")}}}, tt(F32, {})},
  };
  for (const Case& k : cases) check(k);
  EXPECT_EQ(run_handler(two_outputs).type(1), tt(F32, consts({8, 10})));
  check(ErrorCase{{"NegativeLogLikelihoodLoss", {f32(consts({8}))}, {{"reduction", int_attr(1)}}},
               "op `NegativeLogLikelihoodLoss`: input #0 has invalid rank 1 (input rank must be >= 2 (N, C, ...))"});
}

TestNode ml(std::string op, std::vector<InferredValue> inputs, Attrs attrs = {}, uint64_t opset = 1) {
  return {std::move(op), std::move(inputs), std::move(attrs), 1, opset, "ai.onnx.ml"};
}

TEST(MlHandlersTest, OutputTypes) {
  const InferredValue strings = typed(STR, {N, c(3)});
  ir::TensorData int16_values;
  int16_values.dtype = DataType::Int16;
  const Case cases[] = {
      {"scaler gives float", ml("Scaler", {typed(I64, {N, c(3)})}), tt(F32, {N, c(3)})},
      {"normalizer gives float", ml("Normalizer", {typed(DataType::Float64, {N, c(3)})}), tt(F32, {N, c(3)})},
      {"binarizer copies", ml("Binarizer", {typed(DataType::Float64, {N})}), tt(DataType::Float64, {N})},
      {"imputer copies", ml("Imputer", {typed(I64, {N})}), tt(I64, {N})},
      {"label encoder to int64", ml("LabelEncoder", {strings}, {{"values_int64s", ints_attr({1})}}, 2), tt(I64, {N, c(3)})},
      {"values decide before defaults",
       ml("LabelEncoder", {strings}, {{"values_floats", AttributeValue{std::vector<float>{1}}}, {"default_string", text_attr("x")}}, 2),
       tt(F32, {N, c(3)})},
      {"values tensor", ml("LabelEncoder", {strings}, {{"values_tensor", AttributeValue{int16_values}}}, 4),
       tt(DataType::Int16, {N, c(3)})},
      {"no values or default", ml("LabelEncoder", {strings}, {}, 2), std::nullopt},
      {"v1 default int64", ml("LabelEncoder", {strings}, {{"default_int64", int_attr(-1)}}), tt(I64, {N, c(3)})},
      {"v1 both defaults", ml("LabelEncoder", {strings}, {{"default_int64", int_attr(-1)}, {"default_string", text_attr("x")}}),
       std::nullopt},
      {"category mapper to string", ml("CategoryMapper", {typed(I64, {N})}, {{"default_string", text_attr("_")}}), tt(STR, {N})},
      {"category mapper without defaults", ml("CategoryMapper", {typed(I64, {N})}), std::nullopt},
      {"feature extractor", ml("ArrayFeatureExtractor", {f32({N, c(10)}), typed(I64, consts({3}))}), tt(F32, {N, c(3)})},
      {"feature extractor, indices unknown", ml("ArrayFeatureExtractor", {f32({N, c(10)}), unknown()}), std::nullopt},
      {"string normalizer", {"StringNormalizer", {typed(STR, {c(1), c(5)})}, {}, 1, 10}, tt(STR, {c(1), fresh(0)}), 1},
      {"tfidf", {"TfIdfVectorizer", {typed(I64, {N, c(20)})}, {{"ngram_indexes", ints_attr({0, 1, 2, 5})}}, 1, 9}, tt(F32, {N, c(6)})},
      {"tfidf without indexes", {"TfIdfVectorizer", {typed(I64, {c(20)})}, {}, 1, 9}, tt(F32, {fresh(0)}), 1},
      {"tfidf index -1", {"TfIdfVectorizer", {typed(I64, {c(20)})}, {{"ngram_indexes", ints_attr({-1})}}, 1, 9}, tt(F32, consts({0}))},
      {"tfidf index -3", {"TfIdfVectorizer", {typed(I64, {c(20)})}, {{"ngram_indexes", ints_attr({-3})}}, 1, 9}, tt(F32, {fresh(0)}), 1},
      {"tfidf largest index cannot grow", {"TfIdfVectorizer", {typed(I64, {c(20)})}, {{"ngram_indexes", ints_attr({INT64_MAX})}}, 1, 9},
       tt(F32, {fresh(0)}), 1},
  };
  for (const Case& k : cases) check(k);
  const ErrorCase errors[] = {
      {{"StringNormalizer", {typed(STR, consts({1, 2, 3}))}, {}, 1, 10},
       "op `StringNormalizer`: input #0 has invalid rank 3 (input must be rank 1 or 2)"},
      {{"TfIdfVectorizer", {typed(I64, {})}, {}, 1, 9}, "op `TfIdfVectorizer`: input #0 has invalid rank 0 (input must be rank 1 or 2)"},
      {ml("ArrayFeatureExtractor", {f32({}), typed(I64, consts({1, 3}))}),
       "op `ArrayFeatureExtractor`: input #0 has invalid rank 0 (input must have rank at least 1)"},
      {ml("ArrayFeatureExtractor", {f32({N, c(10)}), typed(I64, consts({1, 3}))}),
       "op `ArrayFeatureExtractor`: input #1 has invalid rank 2 (indices must be rank 1)"},
  };
  for (const ErrorCase& k : errors) check(k);
}

}  // namespace
}  // namespace dovra::shape_inference::testing
