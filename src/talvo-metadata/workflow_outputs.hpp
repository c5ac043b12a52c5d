// The outputs of an authored workflow: what a turn publishes, each with its
// tensor contract, the kind of value it carries, how it is published
// (materialized, events, or typed revisions of a protocol version), the
// pixel range of an image, the stage it is taken at, and the media contract
// of an audio output.
//
// `family_authored` says whether the document gave `family` (package
// validation judges the key against the document's schema version); a
// family left out is `materialized`. The output's name is its key in the
// workflow's `outputs` map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "talvo-metadata/tagged.hpp"
#include "talvo-metadata/tensor_contract.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

enum class WorkflowOutputRole : uint8_t { Tokens, Text, Image, Video, Audio, Tensor, Event };
TALVO_UNIT_ENUM_TABLE(WorkflowOutputRole, "tokens", "text", "image", "video", "audio", "tensor", "event")

enum class PixelValueRange : uint8_t { ZeroToOne, NegativeOneToOne, ZeroTo255 };
TALVO_UNIT_ENUM_TABLE(PixelValueRange, "zero_to_one", "negative_one_to_one", "zero_to_255")

// Whether the value is taken before or after the output adapter (for a WAV
// output: the float samples, or the encoded bytes).
enum class OutputStage : uint8_t { PreAdapter, PostAdapter };
TALVO_UNIT_ENUM_TABLE(OutputStage, "pre_adapter", "post_adapter")

enum class MediaContainer : uint8_t { Raw, Wav };
TALVO_UNIT_ENUM_TABLE(MediaContainer, "raw", "wav")

enum class MediaEncoding : uint8_t { PcmS16Le, PcmF32Le };
TALVO_UNIT_ENUM_TABLE(MediaEncoding, "pcm_s16_le", "pcm_f32_le")

enum class MediaDelivery : uint8_t { Buffered, Streaming };
TALVO_UNIT_ENUM_TABLE(MediaDelivery, "buffered", "streaming")

namespace workflow_output_family {
struct Materialized {
  friend bool operator==(const Materialized&, const Materialized&) = default;
};
struct Events {
  friend bool operator==(const Events&, const Events&) = default;
};
// Typed revisions under the protocol version given (compared by the
// runtime, not here).
struct Revisions {
  std::string version;
  friend bool operator==(const Revisions&, const Revisions&) = default;
};
const RecordSchema& record_schema(const Revisions*);
}  // namespace workflow_output_family

// Tagged by "kind": materialized, events, revisions.
using WorkflowOutputFamily = std::variant<workflow_output_family::Materialized, workflow_output_family::Events,
                                          workflow_output_family::Revisions>;

namespace workflow_output_family {
const TaggedEnumSchema& tagged_schema(const WorkflowOutputFamily*);
}  // namespace workflow_output_family

// How an audio output's samples are packaged and delivered. Rates and
// channel counts are read as given (0 included); their sense is judged later.
struct MediaOutputContract {
  MediaContainer container = MediaContainer::Raw;
  MediaEncoding encoding = MediaEncoding::PcmS16Le;
  std::optional<uint32_t> sample_rate_hz;
  std::optional<uint32_t> source_sample_rate_hz;
  std::optional<uint16_t> channels;
  MediaDelivery delivery = MediaDelivery::Buffered;
  friend bool operator==(const MediaOutputContract&, const MediaOutputContract&) = default;
};
const RecordSchema& record_schema(const MediaOutputContract*);

// Read from the document as "WorkflowOutputWire".
struct WorkflowOutput {
  TensorContract contract;
  WorkflowOutputRole role = WorkflowOutputRole::Tokens;
  WorkflowOutputFamily family;
  std::optional<PixelValueRange> value_range;
  OutputStage stage = OutputStage::PreAdapter;
  std::optional<MediaOutputContract> media;
  bool family_authored = false;
  friend bool operator==(const WorkflowOutput&, const WorkflowOutput&) = default;
};
const RecordSchema& record_schema(const WorkflowOutput*);

}  // namespace talvo::metadata
