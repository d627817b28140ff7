#pragma once
// The geometry uniforms and derived shader variables that every geometry-aware expression leaf
// over one projection set needs within one generated shader program, named under one prefix
// ("ConeBeamGeometry" and a number) and declared and uploaded once however many leaves use them.
//
// Names are kept in byte order, so declarations and uploads come out in that order whatever the
// order of registration; registering a name again replaces its type and function. A uniform name
// ending in "[]" is an array with one element per frame of the pass's index list.
//
// The index list of a pass holds the indices, within the set, of the frames the pass processes;
// the shader's `index` is the position of the current frame in it. Registration and every query
// are const, because leaves reach a tagger through a const reference while tagging.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::ImageMath
{
	class UniformSink;
}

namespace Kestrion::CT
{
	class GeometryTagger
	{
	public:
		/// Uploads one uniform: (program, set, full uniform name, index list).
		using UniformSetter = std::function<void(ImageMath::UniformSink&, const SharedImageSet&, const std::string&, const std::vector<int>&)>;
		/// Writes the GLSL initialiser of one variable: (tagger prefix, program prefix, index list).
		using VariableGenerator = std::function<std::string(const std::string&, const std::string&, const std::vector<int>&)>;

		GeometryTagger(const SharedImageSet& set, int id);

		void addUniform(const std::string& name, const std::string& type, UniformSetter setter) const;
		void addVariable(const std::string& name, const std::string& type, VariableGenerator generator) const;

		/// Appends "uniform <type> <prefix><tagger prefix><name>;" per uniform; an array is sized
		/// by the index list.
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const;
		/// Appends "<type> <tagger prefix><name> = <initialiser>;" per variable.
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const;
		/// Uploads every uniform under <prefix><tagger prefix><name>; true.
		bool setArguments(ImageMath::UniformSink& program, const std::string& prefix, const std::vector<int>& indices) const;

		const std::string& prefix() const { return m_prefix; }
		const SharedImageSet& set() const { return m_set; }
		int numUniforms() const { return static_cast<int>(m_uniformTypes.size()); }

	private:
		const SharedImageSet& m_set;
		mutable std::map<std::string, UniformSetter> m_uniformSetters;
		mutable std::map<std::string, std::string> m_uniformTypes;
		mutable std::map<std::string, std::string> m_variableTypes;
		mutable std::map<std::string, VariableGenerator> m_variableGenerators;
		std::string m_prefix;
	};
}
