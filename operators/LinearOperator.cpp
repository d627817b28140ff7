/*
 * Supplies the parts of a linear operator that do not depend on its kind: access to its two sets,
 * running as a block on data lists, fresh sets for either side, the adjoint, and dense matrices.
 * All of them rest on the virtual set forms of apply and applyAdjoint, on clone, and on the two
 * create functions. Matrix extraction feeds unit vectors through one pair of work sets and copies
 * each result into a column, so its cost is one application per input element.
 */
#include "operators/LinearOperator.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/Data.h"
#include "host/lib/SharedImageSet.h"
#include "operators/LinearOperatorAdjointWrapper.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Kestrion::CT
{
	LinearOperator::LinearOperator(const SharedImageSet* domain, const SharedImageSet* range)
		: m_domain(domain)
		, m_range(range)
	{
	}

	// A pure virtual destructor still needs a body, because the destructors of derived classes
	// call it.
	LinearOperator::~LinearOperator() = default;

	namespace
	{
		const SharedImageSet& existing(const SharedImageSet* set, const char* which)
		{
			if (!set)
				throw std::logic_error(std::string("The operator has no ") + which + " set of its own");
			return *set;
		}
	}

	const SharedImageSet& LinearOperator::domainRef() const { return existing(m_domain, "domain"); }

	const SharedImageSet& LinearOperator::rangeRef() const { return existing(m_range, "range"); }

	// An output list holding one item that is not an image set is refused: its size is 1 while the
	// number of sets found is 0.
	Status LinearOperator::runBlock(DataList& input, DataList& output)
	{
		// Checked before anything is appended, so that a refused run leaves no uninitialised set
		// behind in the caller's list.
		const auto inputSets = input.all<SharedImageSet>();
		const auto outputSets = output.all<SharedImageSet>();
		if (input.size() != 1 || inputSets.size() != 1 || output.size() > 1 || outputSets.size() != static_cast<size_t>(output.size()))
			return Status::Failed;
		SharedImageSet* target = outputSets.empty() ? nullptr : outputSets.front();
		std::unique_ptr<SharedImageSet> created;
		if (!target)
		{
			created = createRangeSis();
			target = created.get();
		}
		const Status status = apply(*inputSets.front(), *target);
		// The list takes over a created set only after success. On failure the unique_ptr destroys
		// it, while a set supplied by the caller may already have been written.
		if (status == Status::Success && created)
			output.add(created.release());
		return status;
	}

	std::unique_ptr<SharedImageSet> LinearOperator::createDomainSis() const { return detail::cloneContainer(domainRef(), PixelType::Float, 0); }

	std::unique_ptr<SharedImageSet> LinearOperator::createRangeSis() const { return detail::cloneContainer(rangeRef(), PixelType::Float, 0); }

	// Wraps a clone, so the result stays usable after this operator is destroyed, as long as the
	// domain and range sets live.
	std::unique_ptr<LinearOperator> LinearOperator::adjoint() const { return std::make_unique<LinearOperatorAdjointWrapper>(clone()); }

	namespace
	{
		// Sums in 64 bits, since several large frames together can exceed the int range.
		std::int64_t elementCount(const SharedImageSet& set)
		{
			std::int64_t n = 0;
			for (const auto& frame : set.frames())
				n += frame->descriptor().elementCount();
			return n;
		}

		/// Zeroes every frame, selected or not, so that no entry of the matrix depends on what a
		/// fresh image happened to hold.
		void clearAll(SharedImageSet& set)
		{
			for (int i = 0; i < set.size(); ++i)
				if (MemImage* mem = set.mem(i))
				{
					std::memset(mem->rawData(), 0, static_cast<size_t>(mem->descriptor().byteSize()));
					set.get(i)->setDirtyMem();
				}
		}

		// The cast is dereferenced unchecked, so T must be the image's pixel type; writeUnit gets
		// it from visitPixelType. The index k counts elements, not pixels.
		template <class T>
		void setElement(MemImage& mem, std::int64_t k, double value)
		{
			TypedImage<T>::cast(&mem)->data()[k] = static_cast<T>(value);
		}

		void writeUnit(SharedImageSet& set, int image, std::int64_t k, double value)
		{
			MemImage* mem = set.mem(image);
			visitPixelType(mem->pixelType(), [&](auto element) { setElement<decltype(element)>(*mem, k, value); }, [] {});
			set.get(image)->setDirtyMem();
		}

		/// Writes the flattened set into column `column`.
		void readColumn(const SharedImageSet& set, Eigen::MatrixXf& matrix, Eigen::Index column)
		{
			Eigen::Index row = 0;
			// The row offset grows by each frame's element count: with 12 elements per frame,
			// element 5 of the second frame lands in row 12 + 5 = 17.
			for (int i = 0; i < set.size(); ++i)
			{
				const MemImage* mem = set.mem(i);
				const std::int64_t n = set.get(i)->descriptor().elementCount();
				visitPixelType(
				    mem->pixelType(),
				    [&](auto element) {
					    using T = decltype(element);
					    const T* data = TypedImage<T>::cast(mem)->data();
					    for (std::int64_t j = 0; j < n; ++j)
						    matrix(row + j, column) = static_cast<float>(data[j]);
				    },
				    [] {});
				row += n;
			}
		}

		// Expects both sets non-null and takes them over as work space. The output is cleared
		// once, not before each application, so frames the operator leaves alone read as zero in
		// each column.
		template <class Apply>
		Eigen::MatrixXf extract(std::unique_ptr<SharedImageSet> in, std::unique_ptr<SharedImageSet> out, Apply&& apply)
		{
			clearAll(*in);
			clearAll(*out);
			Eigen::MatrixXf matrix(elementCount(*out), elementCount(*in));
			Eigen::Index column = 0;
			for (int image = 0; image < in->size(); ++image)
			{
				const std::int64_t n = in->get(image)->descriptor().elementCount();
				for (std::int64_t k = 0; k < n; ++k, ++column)
				{
					writeUnit(*in, image, k, 1.0);
					const Status status = apply(*in, *out);
					if (status != Status::Success)
					{
						// A column of whatever the failed application left would pass for a valid matrix.
						Log::logLazy(Log::Error, "CT.LinearOperator",
						             [&] { return "Matrix extraction stopped: application failed with status " + std::to_string(static_cast<int>(status)); });
						return {};
					}
					readColumn(*out, matrix, column);
					// Takes the 1 back before moving on; otherwise the next input would be a sum
					// of unit vectors and its column a sum of columns.
					writeUnit(*in, image, k, 0.0);
				}
			}
			return matrix;
		}
	}

	Eigen::MatrixXf LinearOperator::extractApplyMatrix() const
	{
		auto in = createDomainSis();
		auto out = createRangeSis();
		return extract(std::move(in), std::move(out), [this](const SharedImageSet& x, SharedImageSet& y) { return apply(x, y); });
	}

	// The adjoint maps range to domain, so the two work sets swap roles compared with
	// extractApplyMatrix.
	Eigen::MatrixXf LinearOperator::extractApplyAdjointMatrix() const
	{
		auto in = createRangeSis();
		auto out = createDomainSis();
		return extract(std::move(in), std::move(out), [this](const SharedImageSet& x, SharedImageSet& y) { return applyAdjoint(x, y); });
	}
}
