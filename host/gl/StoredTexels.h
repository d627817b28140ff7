#pragma once
// Reading frames' stored element values in generated shaders, shared by the expression backend
// and the expression include.
//
// Texel reads of image leaves go through kestrionStoredTexel / kestrionFetchTexel, which give
// stored element values: stored = n * range + offset for the normalised value n of 8- and 16-bit
// textures, rounded to the integer it stands for when the leaf samples the nearest texel, so that
// integer operands enter the expression exactly; the leaf's own Scale and Offset then map them as
// on the CPU. One-slice frames live in 2D textures, so their sampler declarations are rewritten.
// Nearest texels clamped to the edge are fetched directly, which spares the sampler.
#include "host/lib/ImageMathNodes.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrion::GL
{
	/// GLSL functions kestrionStoredTexel2D/3D and kestrionFetchTexel2D/3D.
	const std::string& storedTexelFunctions();

	/// (range, offset, rounded) of a frame leaf's texels, the value of its "<name>Stored" uniform.
	Eigen::Vector3d storedTexelMapping(const ImageMath::internal::ArrayBase& leaf);

	/// Rewrites the uniform declarations and the reads of every frame leaf (named by `nameOf`, each
	/// distinct name once) and declares its "<name>Stored" uniform.
	template <class NameOf>
	void readStoredTexels(std::string& uniforms, std::string& body, const std::vector<const ImageMath::internal::ArrayBase*>& leaves, NameOf&& nameOf);

	/// The square covering the viewport drawn once per layer (instance): every slice of a 3D
	/// target is rendered by one instanced draw of 4 vertices into the layered attachment.
	const std::string& layeredVertexShader();

	namespace detail
	{
		void readStoredTexels(std::string& uniforms, std::string& body, const std::string& name, const ImageMath::internal::ArrayBase& leaf);
	}

	template <class NameOf>
	void readStoredTexels(std::string& uniforms, std::string& body, const std::vector<const ImageMath::internal::ArrayBase*>& leaves, NameOf&& nameOf)
	{
		std::vector<std::string> done;
		for (const ImageMath::internal::ArrayBase* leaf : leaves)
		{
			const std::string name = nameOf(*leaf);
			if (std::find(done.begin(), done.end(), name) != done.end())
				continue;
			done.push_back(name);
			detail::readStoredTexels(uniforms, body, name, *leaf);
		}
	}
}
