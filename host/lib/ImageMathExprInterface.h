#pragma once
// The two interfaces every expression node offers: the CPU side (descriptor, frame count, device
// strategy) and the GL side (GLSL text, uniform names, declarations and values).
//
// GLSL value model of generated text: a one-channel value is a `float` (or a `bool` for
// comparison results), an N-channel value a `vecN` (or `bvecN`). Image leaves read the current
// output pixel through the texture coordinate `kestrionTexCoord` (a vec3 the GL program defines).
// The functions of glslPreamble() must precede the expression text.
#include "host/lib/ImageDescriptor.h"
#include "host/lib/ImageMathTypes.h"
#include "host/lib/ImageMathUniformSink.h"

#include <cstdint>
#include <functional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Kestrion::ImageMath
{
	class ExprInterface
	{
	public:
		virtual ~ExprInterface() = default;
		/// Descriptor of the node's result for one frame.
		virtual ImageDescriptor imgDesc() const = 0;
		/// Number of frames the node spans (0 for frame-independent nodes).
		virtual int numImgs() const = 0;
		virtual DeviceStrategy deviceStrategy() const = 0;
	};

	namespace internal
	{
		/// Identity of a named leaf for name sharing: leaves with equal indices share one uniform.
		struct TaggingIndex
		{
			const void* pointer = nullptr;
			std::uintptr_t first = 0;
			std::uintptr_t second = 0;
			bool operator==(const TaggingIndex&) const = default;
		};
		struct TaggingIndexHash
		{
			size_t operator()(const TaggingIndex& t) const
			{
				size_t h = std::hash<const void*>()(t.pointer);
				h ^= std::hash<std::uintptr_t>()(t.first) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
				h ^= std::hash<std::uintptr_t>()(t.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
				return h;
			}
		};
		using TaggingMap = std::unordered_map<TaggingIndex, const std::string*, TaggingIndexHash>;
		using CounterMap = std::unordered_map<std::type_index, int>;

		class GlExprInterface
		{
		public:
			virtual ~GlExprInterface() = default;
			/// GLSL expression text; with `tag` the subtree is first named with fresh maps.
			virtual std::string evalString(bool tag) const = 0;
			virtual void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const = 0;
			/// Appends uniform declarations. `indices` collects the texture units used so far.
			virtual void getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const = 0;
			/// Appends local variable definitions (placed in the shader body before the expression).
			virtual void getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const = 0;
			/// Sets the node's uniforms; returns how many it set.
			virtual int setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const = 0;
			virtual std::vector<GlExprInterface*> children() = 0;
			virtual std::vector<const GlExprInterface*> children() const = 0;
			/// Leaves that sample images store the value and return whether it changed.
			virtual bool setMagFilter(MagFilter) { return false; }
			virtual bool setWrap(Wrap) { return false; }

			/// Applies the filter to every node of the tree.
			void setMagFilterRecursive(MagFilter filter);
			const ExprInterface* exprInterface() const { return dynamic_cast<const ExprInterface*>(this); }
			ExprInterface* exprInterface() { return dynamic_cast<ExprInterface*>(this); }
		};

		/// Names every leaf of the subtree with fresh maps under the given prefix.
		void tagAndAssignNamesHelper(const GlExprInterface& node, const std::string& prefix);

		/// GL side of inner nodes whose uniforms, variables and arguments are exactly their children's.
		class GlForwardingBase : public GlExprInterface
		{
		public:
			void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override;
			void getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
			void getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
			int setArguments(UniformSink& program, std::vector<int>& indices, const std::string& prefix) const override;
		};

		/// GL side of leaves without uniforms (text, variable leaves).
		class GlPlainLeafBase : public GlExprInterface
		{
		public:
			void tagAndAssignNames(TaggingMap&, CounterMap&, const std::string&) const override {}
			void getUniformDefinitionList(std::string&, std::vector<int>&, const std::string&) const override {}
			void getVariableDefinitionList(std::string&, std::vector<int>&, const std::string&) const override {}
			int setArguments(UniformSink&, std::vector<int>&, const std::string&) const override { return 0; }
			std::vector<GlExprInterface*> children() override { return {}; }
			std::vector<const GlExprInterface*> children() const override { return {}; }
		};

		/// Name state of a leaf that owns a uniform (or shares the one of an equal leaf).
		struct LeafName
		{
			std::string name = "uninitialized";
			std::string taggingPrefix;
			bool declaresUniform = false;

			/// Looks the index up; reuses the found name or takes stem + counter and registers it.
			void assign(TaggingMap& tags, CounterMap& counters, const std::string& prefix, const TaggingIndex& index,
			            std::type_index counterKey, const std::string& stem);
			/// The name under which the uniform is set when the program runs under `prefix`.
			std::string uniformName(const std::string& prefix) const;
		};

		/// typeid name with one leading '*' dropped and whitespace removed ("d" for double).
		std::string cleanTypeName(const char* typeIdName);

		/// "float" for 1, "vecN" for 2 to 4 (N-channel GLSL value type); empty otherwise.
		std::string glslFloatType(int channels);
	}
}
